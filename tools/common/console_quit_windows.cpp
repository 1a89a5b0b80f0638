#include "console_quit_windows.h"

#include <windows.h>

namespace console_quit {

namespace {

void (*quitCall)() = nullptr;

BOOL WINAPI onConsoleControl(DWORD type)
{
    switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
        break;
    default:
        return FALSE;
    }
    if (quitCall)
        quitCall();
    // Windows ends the process as soon as the handler returns from a close
    // event; waiting gives the event loop time to stop cleanly, and the
    // process ends when main() returns.
    if (type == CTRL_CLOSE_EVENT)
        Sleep(4000);
    return TRUE;
}

} // namespace

void install(void (*onQuit)())
{
    quitCall = onQuit;
    SetConsoleCtrlHandler(onConsoleControl, TRUE);
}

} // namespace console_quit
