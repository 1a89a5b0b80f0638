#pragma once

#include "epoch_watch.h"
#include "router_protocol.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QHostAddress>

namespace portmap {

// One UDP port opened over PCP at the default router of one family: a
// port forwarding for IPv4, a pinhole for IPv6. A renewal, and the look at
// an open mapping, are the same request again with the same nonce; every
// request leaves from the address its client field names.
class PcpMapping : public RouterProtocol
{
public:
    explicit PcpMapping(QAbstractSocket::NetworkLayerProtocol family);

    QString name() const override { return QStringLiteral("PCP"); }
    bool discover(const RequestBudget &budget) override;
    MappingAttempt map(quint16 port, quint32 lifetime, const RequestBudget &budget) override;
    MappingCheck check(const RequestBudget &budget) override;
    void remove(const RequestBudget &budget) override;

private:
    // The router and the address it sees us from, for a new mapping.
    bool findRoute();

    QAbstractSocket::NetworkLayerProtocol family;
    QHostAddress server;
    QHostAddress client;
    QByteArray nonce;
    // The client address the nonce was made for.
    QHostAddress nonceClient;
    quint16 port = 0;
    quint32 lifetime = 0;
    bool isActive = false;
    EpochWatch epoch;
    // The last answer's epoch showed a restart since the answer before.
    bool routerRestarted = false;
};

} // namespace portmap
