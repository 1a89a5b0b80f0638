#pragma once

#include "mapping_attempt.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QHostAddress>

namespace portmap {

// One UDP port opened over PCP at the default router of one family: a
// port forwarding for IPv4, a pinhole for IPv6. Blocking; for the worker
// thread only. A renewal is the same request again with the same nonce.
class PcpMapping
{
public:
    explicit PcpMapping(QAbstractSocket::NetworkLayerProtocol family);

    // At most about 1.75 s when the router stays silent.
    MappingAttempt map(quint16 port, quint32 lifetime);
    void remove();
    bool active() const { return isActive; }

private:
    QAbstractSocket::NetworkLayerProtocol family;
    QHostAddress server;
    QHostAddress client;
    QByteArray nonce;
    quint16 port = 0;
    bool isActive = false;
};

} // namespace portmap
