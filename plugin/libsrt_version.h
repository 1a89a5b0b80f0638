#pragma once

// What a libsrt version means for several SRT sources in one OBS: portable,
// no libobs, so that its table is tested on its own.

#include <QString>

#include <vector>

namespace tavirel::plugin {

// "1.5.4" for srt_getversion()'s 0x010504.
QString libsrtVersionText(int version);

// True when the first srt_cleanup() of any closing SRT input closes every
// SRT socket of the process: a camera's source reopened for its phone
// then drops every other camera's stream as well.
bool libsrtClosesEverySource(int version);

// The one to tell the user of, of those loadedLibsrtVersions() found: a
// faulty one first, as one is enough; 0 for none.
int libsrtVersionToReport(const std::vector<int> &versions);

} // namespace tavirel::plugin
