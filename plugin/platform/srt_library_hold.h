#pragma once

// A reference of our own on the libsrt that OBS's media source uses.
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
// Taken from the libsrt already loaded into the process (by OBS's ffmpeg
// plug-in), never a copy of our own: a second libsrt would count its own
// users. Where none is loaded, take() holds nothing.

namespace srt_library_hold {

// Once all modules are loaded; a second call changes nothing. Returns whether
// a libsrt is held.
bool take();
// At the module's unload.
void release();

} // namespace srt_library_hold
