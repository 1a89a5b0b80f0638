// The tools' console quit handling on Windows. Run by the wine script, which
// waits for "ready" and then sends SIGINT to the program: wine hands that on
// as CTRL_C_EVENT, the way Ctrl+C in a console does. Wine cannot deliver a
// console close event here (no console window), nor can the program send
// itself one: GenerateConsoleCtrlEvent fails without a console.

#include "console_quit_windows.h"
#include "windows_check.h"

using namespace windows_check;

namespace {

HANDLE asked = nullptr;
LONG calls = 0;

void onQuit()
{
    InterlockedIncrement(&calls);
    SetEvent(asked);
}

} // namespace

int main()
{
    asked = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    console_quit::install(&onQuit);
    std::printf("ready\n");
    std::fflush(stdout);
    const DWORD waited = WaitForSingleObject(asked, 120000);
    check(waited == WAIT_OBJECT_0, "Ctrl+C reaches the quit call", long(waited));
    // The handler returned TRUE: the process lives on to stop by itself.
    check(calls == 1, "called once, and the program goes on to end by itself", calls);
    return finish("console_quit");
}
