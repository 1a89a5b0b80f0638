#include "mapping_worker.h"

#include "address_kind.h"

#include <QCoreApplication>

#include <algorithm>
#include <chrono>

namespace portmap {

QString MappingWorker::protocolName(Via via)
{
    switch (via) {
    case Via::Upnp:
        return QStringLiteral("UPnP");
    case Via::NatPmp:
        return QStringLiteral("NAT-PMP");
    case Via::Pcp:
        return QStringLiteral("PCP");
    case Via::None:
        break;
    }
    return {};
}

MappingWorker::MappingWorker(quint32 leaseSeconds) : lease(leaseSeconds)
{
    renewTimer.setSingleShot(true);
    connect(&renewTimer, &QTimer::timeout, this, &MappingWorker::renew);
}

MappingAttempt MappingWorker::mapIpv4(Via via)
{
    switch (via) {
    case Via::Upnp:
        return upnp.map(port, lease);
    case Via::NatPmp:
        return natpmp.map(port, lease);
    case Via::Pcp:
        return pcp4.map(port, lease);
    case Via::None:
        break;
    }
    return MappingAttempt::noAnswer();
}

MappingAttempt MappingWorker::openIpv6(Via via)
{
    switch (via) {
    case Via::Upnp:
        return upnp.openPinhole(port, lease);
    case Via::Pcp:
        return pcp6.map(port, lease);
    case Via::NatPmp:
    case Via::None:
        break;
    }
    return MappingAttempt::noAnswer();
}

void MappingWorker::open(quint16 newPort)
{
    removeAll();
    port = newPort;

    MappingAttempt ipv4 = MappingAttempt::noAnswer();
    MappingAttempt refusal = MappingAttempt::noAnswer();
    bool portSilent = false;
    for (Via via : {Via::Upnp, Via::NatPmp, Via::Pcp}) {
        // NAT-PMP and PCP share the router's port 5351: when it stayed
        // silent for one, it will for the other.
        if (cancelled || (via == Via::Pcp && portSilent))
            break;
        const MappingAttempt attempt = mapIpv4(via);
        if (via == Via::NatPmp)
            portSilent = attempt.silent;
        if (attempt.outcome == MappingAttempt::Outcome::Refused && attempt.inconclusive) {
            refusal = attempt;
            continue;
        }
        if (attempt.outcome == MappingAttempt::Outcome::NoAnswer)
            continue;
        ipv4 = attempt;
        if (ipv4.outcome == MappingAttempt::Outcome::Mapped) {
            ipv4Via = via;
            ipv4Lifetime = ipv4.lifetime;
        }
        break;
    }
    if (ipv4.outcome == MappingAttempt::Outcome::NoAnswer &&
        refusal.outcome == MappingAttempt::Outcome::Refused)
        ipv4 = refusal;
    switch (ipv4.outcome) {
    case MappingAttempt::Outcome::Mapped:
        emit forwarded(port, protocolName(ipv4Via), ipv4.externalAddress);
        break;
    case MappingAttempt::Outcome::NoPublicAddress:
        emit noPublicIpv4();
        break;
    case MappingAttempt::Outcome::Refused:
        emit refused(port, ipv4.reason);
        break;
    case MappingAttempt::Outcome::NoAnswer:
        break;
    }

    // A pinhole only for a machine that has an address the world can reach.
    MappingAttempt ipv6 = MappingAttempt::noAnswer();
    if (!cancelled && !ownGlobalIpv6().isNull()) {
        for (Via via : {Via::Upnp, Via::Pcp}) {
            if (cancelled || ipv6.outcome != MappingAttempt::Outcome::NoAnswer)
                break;
            ipv6 = openIpv6(via);
            if (ipv6.outcome == MappingAttempt::Outcome::Mapped) {
                ipv6Via = via;
                ipv6Lifetime = ipv6.lifetime;
            }
        }
    }
    if (ipv6.outcome == MappingAttempt::Outcome::Mapped)
        emit pinholeOpened(port, ipv6.externalAddress);
    else if (ipv6.outcome == MappingAttempt::Outcome::Refused)
        emit refused(port, QStringLiteral("IPv6, ") + ipv6.reason);

    if (!cancelled && ipv4.outcome == MappingAttempt::Outcome::NoAnswer &&
        ipv6.outcome == MappingAttempt::Outcome::NoAnswer)
        emit noRouter(port);
    scheduleRenewal();
}

void MappingWorker::scheduleRenewal()
{
    // Half the shortest lease, as NAT-PMP and PCP advise; a permanent
    // mapping (lifetime 0) needs none.
    quint32 shortest = 0;
    for (quint32 lifetime :
         {ipv4Via != Via::None ? ipv4Lifetime : 0u, ipv6Via != Via::None ? ipv6Lifetime : 0u}) {
        if (lifetime != 0)
            shortest = shortest == 0 ? lifetime : std::min(shortest, lifetime);
    }
    if (shortest == 0 || cancelled) {
        renewTimer.stop();
        return;
    }
    renewTimer.start(std::chrono::milliseconds(std::max<qint64>(1000, qint64(shortest) * 500)));
}

void MappingWorker::renew()
{
    // A renewal that fails leaves the mapping to the router's lease; the
    // next one tries again, so that a router that restarted gets it back.
    if (ipv4Via != Via::None) {
        const MappingAttempt again = mapIpv4(ipv4Via);
        if (again.outcome == MappingAttempt::Outcome::Mapped)
            ipv4Lifetime = again.lifetime;
    }
    if (ipv6Via != Via::None) {
        const MappingAttempt again = openIpv6(ipv6Via);
        if (again.outcome == MappingAttempt::Outcome::Mapped)
            ipv6Lifetime = again.lifetime;
    }
    scheduleRenewal();
}

void MappingWorker::close()
{
    removeAll();
    emit closed();
}

void MappingWorker::removeAll()
{
    renewTimer.stop();
    const bool wasOpen = ipv4Via != Via::None || ipv6Via != Via::None;
    upnp.remove();
    upnp.closePinhole();
    natpmp.remove();
    pcp4.remove();
    pcp6.remove();
    ipv4Via = ipv6Via = Via::None;
    if (wasOpen)
        emit removed(port);
    port = 0;
}

} // namespace portmap
