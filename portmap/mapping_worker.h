#pragma once

#include "natpmp_mapping.h"
#include "pcp_mapping.h"
#include "upnp_igd.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <atomic>

namespace portmap {

// Opens the port on the router and keeps it open: lives on its own thread,
// since discovery and every request block. Tries UPnP IGD, then NAT-PMP,
// then PCP for IPv4, and a pinhole (IGD v2, then PCP) for IPv6; renews at
// half the lease; takes everything back on close(). Reports in facts; the
// words are PortMapper's.
class MappingWorker : public QObject
{
    Q_OBJECT

public:
    explicit MappingWorker(quint32 leaseSeconds);

    // From any thread: an open() under way skips its remaining requests.
    void cancel() { cancelled = true; }

public slots:
    void open(quint16 port);
    void close();

signals:
    void forwarded(quint16 port, const QString &protocol, const QString &publicAddress);
    void pinholeOpened(quint16 port, const QString &address);
    void noPublicIpv4();
    void noRouter(quint16 port);
    void refused(quint16 port, const QString &reason);
    void removed(quint16 port);
    void closed();

private:
    enum class Via { None, Upnp, NatPmp, Pcp };
    // As the log line names it.
    static QString protocolName(Via via);

    MappingAttempt mapIpv4(Via via);
    MappingAttempt openIpv6(Via via);
    // Takes back whatever is open, with the line that says so.
    void removeAll();
    void renew();
    void scheduleRenewal();

    const quint32 lease;
    std::atomic_bool cancelled{false};
    UpnpIgd upnp;
    NatPmpMapping natpmp;
    PcpMapping pcp4{QAbstractSocket::IPv4Protocol};
    PcpMapping pcp6{QAbstractSocket::IPv6Protocol};
    quint16 port = 0;
    Via ipv4Via = Via::None;
    Via ipv6Via = Via::None;
    quint32 ipv4Lifetime = 0;
    quint32 ipv6Lifetime = 0;
    QTimer renewTimer{this};
};

} // namespace portmap
