#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QUdpSocket>

// A UDP port on 127.0.0.1 that was free a moment ago.
quint16 freeUdpPort();
// A TCP port on 127.0.0.1 that was free a moment ago.
quint16 freeTcpPort();

// GET `path` of the statistics page on 127.0.0.1:port, with the event loop
// running (the page may live on this thread): "STATUS BODY", or empty when
// nothing listens there.
QByteArray fetchStatsPage(quint16 port, const QByteArray &path = "/stats");

// Stands where the local SRT listener would: collects what the receiver
// forwards and can answer the peer it came from.
class UdpPeer : public QObject
{
    Q_OBJECT

public:
    struct Datagram
    {
        QByteArray payload;
        QHostAddress address;
        quint16 port = 0;
    };

    explicit UdpPeer(const QHostAddress &address = QHostAddress::LocalHost, quint16 port = 0);

    quint16 port() const { return socket.localPort(); }
    const QList<Datagram> &received() const { return inbox; }
    void clear() { inbox.clear(); }
    Datagram take(qsizetype index) { return inbox.takeAt(index); }
    void sendTo(const QByteArray &datagram, quint16 port);
    void close() { socket.close(); }

private:
    QUdpSocket socket;
    QList<Datagram> inbox;
};
