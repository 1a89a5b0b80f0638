#pragma once

// A reference of our own on each libsrt that OBS's media sources use.
//
// libsrt counts its users: srt_startup() adds one, srt_cleanup() takes one
// away, and the last one's cleanup stops libsrt's collector thread. libsrt
// 1.5.7 (OBS 32 on Debian) makes that last cleanup wait until every socket
// closed in the past second is collected: 0.8 to 1 s, where 1.5.4 takes
// 10 ms. ffmpeg's SRT input calls srt_cleanup() each time it closes, and OBS
// closes the media source's input on its video thread, which then renders
// nothing for that second and runs the restart that reopens the listener
// only after it. With our reference the input's cleanup is never the last,
// and returns at once.
//
// Never a libsrt of our own: a second copy would count its own users.

#include "libsrt_in_process.h"

#include <vector>

namespace tavirel::plugin::libsrt_hold {

// Takes a reference on each of `libraries` that counts its users; returns
// how many it holds. A second call changes nothing.
int take(std::vector<LoadedLibsrt> libraries);
// At the module's unload, once the sources are gone.
void release();

} // namespace tavirel::plugin::libsrt_hold
