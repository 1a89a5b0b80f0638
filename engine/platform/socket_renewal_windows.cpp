#include "socket_renewal_windows.h"

#include "socket_tuning.h"

#include <QAbstractSocket>
#include <QEvent>
#include <QHostAddress>
#include <QPointer>
#include <QSocketNotifier>

namespace {

// A caller repeats its connection request every 250 ms: checking a socket
// not heard from this often adds less than that to the answer's way back.
constexpr int checkIntervalMs = 100;

} // namespace

SocketRenewal::SocketRenewal(QAbstractSocket &socket) : QObject(&socket), socket(socket), check(this)
{
    check.setInterval(checkIntervalMs);
    connect(&check, &QTimer::timeout, this, &SocketRenewal::checkHeard);
    watchNotifiers();
}

void SocketRenewal::watchNotifiers()
{
    // Qt's notifiers of the socket are children of its socket engine; a new
    // handle comes with a new engine and new notifiers.
    const qintptr fd = socket.socketDescriptor();
    const QList<QSocketNotifier *> notifiers = socket.findChildren<QSocketNotifier *>();
    bool writeWatched = false;
    for (QSocketNotifier *notifier : notifiers) {
        if (notifier->socket() != fd)
            continue;
        notifier->installEventFilter(this);
        writeWatched = writeWatched || (notifier->type() == QSocketNotifier::Write && notifier->isEnabled());
    }
    // Without a write notification to wait for, a socket is never known
    // heard; it is checked once it is told closed.
    if (writeWatched)
        check.start();
}

bool SocketRenewal::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::SockAct && !toldClosed) {
        check.stop();
    } else if (event->type() == QEvent::SockClose) {
        // Windows closes no UDP socket: this is the system giving up on it.
        toldClosed = true;
        check.start();
    }
    return QObject::eventFilter(watched, event);
}

void SocketRenewal::checkHeard()
{
    if (socket.state() != QAbstractSocket::ConnectedState || socket.bytesAvailable() <= 0)
        return;
    // The peer answers and nothing tells the socket's reader: it reads now,
    // and the fresh handle brings the reports back.
    const QPointer<SocketRenewal> alive(this);
    emit socket.readyRead();
    if (alive)
        renew();
}

void SocketRenewal::renew()
{
    if (socket.state() != QAbstractSocket::ConnectedState)
        return;
    const QHostAddress peer = socket.peerAddress();
    const quint16 port = socket.peerPort();
    const QIODevice::OpenMode mode = socket.openMode();
    const int receiveBuffer = socket.socketOption(QAbstractSocket::ReceiveBufferSizeSocketOption).toInt();
    check.stop();
    toldClosed = false;
    socket.abort();
    socket.connectToHost(peer, port, mode);
    if (receiveBuffer > 0)
        socket_tuning::requestReceiveBuffer(socket, receiveBuffer);
    // The sockets renewed are those that keep refusals (keepErrorReports).
    socket_tuning::ignoreUnreachableReports(socket, socket_tuning::KeptReports::PortUnreachable);
    watchNotifiers();
}
