#include "socket_renewal_windows.h"

#include "socket_tuning.h"

#include <QAbstractSocket>
#include <QEvent>
#include <QHostAddress>
#include <QPointer>
#include <QSignalBlocker>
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
    const quint16 peerPort = socket.peerPort();
    const QHostAddress local = socket.localAddress();
    const quint16 localPort = socket.localPort();
    const QIODevice::OpenMode mode = socket.openMode();
    const int receiveBuffer = socket.socketOption(QAbstractSocket::ReceiveBufferSizeSocketOption).toInt();
    check.stop();
    toldClosed = false;
    socket.abort();
    // The peer knows the socket by its port: an SRT listener's handshake
    // cookie is made from it, and a caller's reply with that cookie from
    // another port is dropped. Should the port have been taken meanwhile,
    // connecting picks a fresh one and the caller has to dial anew; the failed
    // bind is no error of the peer's, so its signals stay unheard.
    {
        const QSignalBlocker quiet(&socket);
        socket.bind(local, localPort, socket_tuning::exclusiveBindMode());
    }
    socket.connectToHost(peer, peerPort, mode);
    if (receiveBuffer > 0)
        socket_tuning::requestReceiveBuffer(socket, receiveBuffer);
    // The sockets renewed are those that keep refusals (keepErrorReports).
    socket_tuning::ignoreUnreachableReports(socket, socket_tuning::KeptReports::PortUnreachable);
    watchNotifiers();
}
