#pragma once

// The libsrt that OBS's own libraries have loaded into this process, asked
// for its version by its own srt_getversion(). Nothing is linked against
// libsrt and nothing is loaded: only libraries already in the process are
// asked, so a static libsrt, or one not loaded yet, is not seen.

#include <vector>

namespace tavirel::plugin {

// srt_getversion() (0x00MMmmpp) of each libsrt loaded now, in load order,
// one entry per library; empty when there is none. Debian's OBS carries two
// (libavformat's libsrt-gnutls and obs-ffmpeg's libsrt), built alike.
std::vector<int> loadedLibsrtVersions();

} // namespace tavirel::plugin
