#include "address_kind.h"

#include <QNetworkInterface>
#include <QUdpSocket>

namespace portmap {

bool isPublicIpv4(const QHostAddress &address)
{
    if (address.protocol() != QAbstractSocket::IPv4Protocol || address.isNull())
        return false;
    static const QList<QPair<QHostAddress, int>> notPublic = {
        QHostAddress::parseSubnet(QStringLiteral("0.0.0.0/8")),
        QHostAddress::parseSubnet(QStringLiteral("10.0.0.0/8")),
        QHostAddress::parseSubnet(QStringLiteral("100.64.0.0/10")),
        QHostAddress::parseSubnet(QStringLiteral("127.0.0.0/8")),
        QHostAddress::parseSubnet(QStringLiteral("169.254.0.0/16")),
        QHostAddress::parseSubnet(QStringLiteral("172.16.0.0/12")),
        QHostAddress::parseSubnet(QStringLiteral("192.168.0.0/16")),
        QHostAddress::parseSubnet(QStringLiteral("224.0.0.0/3")),
    };
    for (const auto &subnet : notPublic) {
        if (address.isInSubnet(subnet))
            return false;
    }
    return true;
}

bool isGlobalIpv6(const QHostAddress &address)
{
    if (address.protocol() != QAbstractSocket::IPv6Protocol || address.isNull() || address.isLoopback() ||
        address.isLinkLocal() || address.isUniqueLocalUnicast() || address.isMulticast())
        return false;
    // IPv4-mapped addresses are IPv4 in disguise.
    bool mapped = false;
    address.toIPv4Address(&mapped);
    return !mapped;
}

QHostAddress ownGlobalIpv6()
{
    const auto interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &interface : interfaces) {
        if (!(interface.flags() & QNetworkInterface::IsUp) ||
            (interface.flags() & QNetworkInterface::IsLoopBack))
            continue;
        const auto entries = interface.addressEntries();
        for (const QNetworkAddressEntry &entry : entries) {
            if (isGlobalIpv6(entry.ip()) && !entry.isTemporary())
                return QHostAddress(entry.ip().toString()); // without a scope
        }
    }
    return {};
}

QHostAddress localAddressToward(const QHostAddress &peer)
{
    if (peer.isNull())
        return {};
    // Connecting a UDP socket only asks the routing table.
    QUdpSocket probe;
    probe.connectToHost(peer, 9);
    if (!probe.waitForConnected(1000))
        return {};
    return QHostAddress(probe.localAddress().toString().section(QLatin1Char('%'), 0, 0));
}

} // namespace portmap
