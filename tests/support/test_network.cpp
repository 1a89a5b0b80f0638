#include "test_network.h"

#include "platform/socket_tuning.h"

#include <QNetworkDatagram>

quint16 freeUdpPort()
{
    QUdpSocket probe;
    probe.bind(QHostAddress::AnyIPv4, 0, QAbstractSocket::DontShareAddress);
    return probe.localPort();
}

UdpPeer::UdpPeer(const QHostAddress &address, quint16 port)
{
    socket.bind(address, port);
    // Bursts from the engine arrive while this thread is busy sending them.
    socket_tuning::requestReceiveBuffer(socket, 8 * 1024 * 1024);
    connect(&socket, &QUdpSocket::readyRead, this, [this] {
        while (socket.hasPendingDatagrams()) {
            const QNetworkDatagram datagram = socket.receiveDatagram();
            inbox.append({datagram.data(), datagram.senderAddress(), quint16(datagram.senderPort())});
        }
    });
}

void UdpPeer::sendTo(const QByteArray &datagram, quint16 port)
{
    socket.writeDatagram(datagram, QHostAddress::LocalHost, port);
}
