// The console control handler runs on a thread of its own; it only queues
// the call into the context's event loop.
#include "quit_on_signal.h"

#include <QMetaObject>
#include <QPointer>

#include <windows.h>

namespace {

QPointer<QObject> quitContext;
std::function<void()> quitCall;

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
    if (QObject *context = quitContext.data())
        QMetaObject::invokeMethod(context, quitCall, Qt::QueuedConnection);
    // Windows ends the process as soon as the handler returns from a close
    // event; waiting gives the event loop time to stop cleanly, and the
    // process ends when main() returns.
    if (type == CTRL_CLOSE_EVENT)
        Sleep(4000);
    return TRUE;
}

} // namespace

void quitOnSignal(QObject *context, std::function<void()> onQuit)
{
    quitContext = context;
    quitCall = std::move(onQuit);
    SetConsoleCtrlHandler(onConsoleControl, TRUE);
}
