#pragma once

// The console's requests to end the program on Windows: Ctrl+C, Ctrl+Break
// and the console window closing. Free of Qt, so that a test program
// cross-compiled here can run it.
namespace console_quit {

// Calls `onQuit` on the console's control thread for each request; it must
// only hand the request on. After a close request Windows ends the process
// as soon as the handler returns, so the handler gives the program a few
// seconds to stop first. Call once.
void install(void (*onQuit)());

} // namespace console_quit
