#pragma once

// The libsrt libraries that OBS's own libraries have loaded into this
// process. Nothing is linked against libsrt and nothing is loaded: only
// libraries already in the process are asked, so a static libsrt, or one not
// loaded yet, is not seen.

#include <memory>
#include <vector>

namespace tavirel::plugin {

struct LoadedLibsrt
{
    using Call = int (*)();

    // Its own srt_getversion(): 0x00MMmmpp.
    int version = 0;
    // Its srt_startup() and srt_cleanup(); null where it exports none.
    Call startup = nullptr;
    Call cleanup = nullptr;
    // A reference of ours on the library: it stays mapped while this lives.
    std::shared_ptr<void> pin;
};

// Each libsrt loaded now, once each, in load order; empty when there is
// none. Debian's OBS carries two (libavformat's libsrt-gnutls and
// obs-ffmpeg's libsrt), built alike.
std::vector<LoadedLibsrt> loadedLibsrts();

// The versions of `libraries`, in their order.
inline std::vector<int> versionsOf(const std::vector<LoadedLibsrt> &libraries)
{
    std::vector<int> versions;
    for (const LoadedLibsrt &library : libraries)
        versions.push_back(library.version);
    return versions;
}

inline std::vector<int> loadedLibsrtVersions()
{
    return versionsOf(loadedLibsrts());
}

} // namespace tavirel::plugin
