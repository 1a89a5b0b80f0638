// The console control handler runs on a thread of its own; it only queues
// the call into the context's event loop.
#include "quit_on_signal.h"

#include "console_quit_windows.h"

#include <QMetaObject>
#include <QPointer>

namespace {

QPointer<QObject> quitContext;
std::function<void()> quitCall;

void queueQuit()
{
    if (QObject *context = quitContext.data())
        QMetaObject::invokeMethod(context, quitCall, Qt::QueuedConnection);
}

} // namespace

void quitOnSignal(QObject *context, std::function<void()> onQuit)
{
    quitContext = context;
    quitCall = std::move(onQuit);
    console_quit::install(&queueQuit);
}
