/*
 * Forwards datagrams between two QUdpSockets from Qt's event loop: readyRead on the input runs
 * relay(), which writes to the connected output.
 */
#include "qt_relay.h"

#include "bench_clock.h"
#include "udp_socket.h"

#include <QHostAddress>

namespace bench {

// Larger than the biggest UDP payload, so no datagram is cut short.
QtRelay::QtRelay() : buffer(65536, Qt::Uninitialized)
{
    QObject::connect(&input, &QUdpSocket::readyRead, &input, [this] { relay(); });
}

bool QtRelay::open(uint16_t listenerPort)
{
    close();
    if (!input.bind(QHostAddress::LocalHost, 0))
        return false;
    granted = requestReceiveBuffer(int(input.socketDescriptor()), relayReceiveBufferBytes);
    output.connectToHost(QHostAddress::LocalHost, listenerPort, QIODevice::ReadWrite);
    return output.state() == QAbstractSocket::ConnectedState;
}

void QtRelay::close()
{
    input.close();
    output.close();
}

int64_t QtRelay::cpuNs() const
{
    return threadCpuNs();
}

void QtRelay::relay()
{
    QHostAddress address;
    quint16 port = 0;
    // QUdpSocket holds back further readyRead signals while a datagram is left unread, hence the
    // loop until readDatagram returns -1.
    for (;;) {
        const qint64 size = input.readDatagram(buffer.data(), buffer.size(), &address, &port);
        if (size < 0)
            break;
        output.write(buffer.constData(), size);
    }
}

} // namespace bench
