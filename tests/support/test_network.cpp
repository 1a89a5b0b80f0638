#include "test_network.h"

#include "platform/socket_tuning.h"

#include <QNetworkDatagram>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

namespace {

// Ports for servers still to come are taken from below the range the kernel
// gives sockets bound to port 0, so that a parallel test's flood of fresh
// senders cannot take them meanwhile; at random, so that tests side by side
// seldom try the same one.
constexpr int portsFrom = 20000;
constexpr int portsBelow = 32768;

template<typename Free>
quint16 firstFreePort(const Free &isFree)
{
    for (int tries = 0; tries < 1000; ++tries) {
        const auto port = quint16(QRandomGenerator::global()->bounded(portsFrom, portsBelow));
        if (isFree(port))
            return port;
    }
    return 0;
}

} // namespace

quint16 freeUdpPort()
{
    // Free on both families, as the engine's dual-stack socket needs it.
    return firstFreePort([](quint16 port) {
        QUdpSocket probe;
        return probe.bind(QHostAddress::Any, port, QAbstractSocket::DontShareAddress);
    });
}

quint16 freeTcpPort()
{
    return firstFreePort([](quint16 port) {
        QTcpServer probe;
        return probe.listen(QHostAddress::LocalHost, port);
    });
}

QByteArray fetchStatsPage(quint16 port, const QByteArray &path)
{
    constexpr int waitMs = 5000;
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, port);
    if (!QTest::qWaitFor([&] { return client.state() != QAbstractSocket::ConnectingState
                                   && client.state() != QAbstractSocket::HostLookupState; },
                         waitMs)
        || client.state() != QAbstractSocket::ConnectedState)
        return {};
    client.write("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) + "\r\n\r\n");
    QByteArray reply;
    const bool closed = QTest::qWaitFor(
        [&] {
            reply += client.readAll();
            return client.state() == QAbstractSocket::UnconnectedState;
        },
        waitMs);
    if (!closed)
        return "the page kept the connection open";
    reply += client.readAll();
    const qsizetype headEnd = reply.indexOf("\r\n\r\n");
    return reply.mid(9, 3) + ' ' + (headEnd < 0 ? QByteArray() : reply.mid(headEnd + 4));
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
