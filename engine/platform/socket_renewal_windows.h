#pragma once

#include <QObject>
#include <QTimer>

class QAbstractSocket;

// Keeps a connected UDP socket readable after its peer's port refused a
// datagram. Windows reports the refusal on the socket's next read, and a
// read, failed or not, asks for the next read event: the socket goes on.
// Wine (on Linux, which reports the refusal to a connected UDP socket as an
// error of the socket) takes it as the end of the socket instead and never
// again reports it, readable or writable, though the peer's datagrams still
// arrive; at most it tells the socket closed, which Qt ignores for UDP.
// A socket that was told closed, or that Qt's event dispatcher has not yet
// reported writable (which Windows does as soon as it watches a socket), is
// checked for datagrams waiting unreported; the first such datagram is read
// and the socket given a fresh handle on the same local port, connected to
// the same peer with the same settings. Lives as a child of the socket;
// costs Windows itself one check at most, before the socket's first report.
class SocketRenewal : public QObject
{
public:
    explicit SocketRenewal(QAbstractSocket &socket);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void watchNotifiers();
    void checkHeard();
    void renew();

    QAbstractSocket &socket;
    QTimer check;
    bool toldClosed = false;
};
