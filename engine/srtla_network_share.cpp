/*
 * Counts the links each source network has, in total and per group. networkOf makes the key the
 * other calls take. addLink creates entries on first use and removeLink erases them at zero, so a
 * network in the table has a link and its total equals the sum over its members.
 */
#include "srtla_network_share.h"

#include <algorithm>

namespace {

qsizetype indexOf(const QList<NetworkShare::Member> &groups, const QByteArray &groupId)
{
    const auto found = std::find_if(groups.cbegin(), groups.cend(),
                                    [&](const NetworkShare::Member &m) { return m.groupId == groupId; });
    return found == groups.cend() ? -1 : found - groups.cbegin();
}

} // namespace

quint64 NetworkShare::networkOf(const QHostAddress &address)
{
    bool isIpv4 = false;
    const quint32 ipv4 = address.toIPv4Address(&isIpv4);
    // Must come before the IPv6 branch: the first eight bytes of a v4-mapped address are zero, so
    // IPv4 senders would all share key 0. The word 0x01020304 gives 0xffffffff01020304.
    if (isIpv4)
        return 0xffffffff00000000ull | ipv4;
    const Q_IPV6ADDR bytes = address.toIPv6Address();
    quint64 prefix = 0;
    for (int i = 0; i < 8; ++i)
        prefix = prefix << 8 | bytes[i];
    return prefix;
}

void NetworkShare::addLink(quint64 network, const QByteArray &groupId)
{
    Share &share = shares[network];
    ++share.links;
    const qsizetype at = indexOf(share.groups, groupId);
    if (at < 0)
        share.groups.append(Member{groupId, 1});
    else
        ++share.groups[at].links;
}

void NetworkShare::removeLink(quint64 network, const QByteArray &groupId)
{
    const auto found = shares.find(network);
    if (found == shares.end())
        return;
    Share &share = found.value();
    const qsizetype at = indexOf(share.groups, groupId);
    // Leaves before the total is lowered, which keeps it equal to the members' sum.
    if (at < 0)
        return;
    --share.links;
    if (--share.groups[at].links == 0)
        share.groups.removeAt(at);
    // Last, because `share` refers into the entry erased here.
    if (share.links == 0)
        shares.erase(found);
}

void NetworkShare::clear()
{
    shares.clear();
}

int NetworkShare::links(quint64 network) const
{
    // An unknown network reads as 0 and gains no entry.
    return shares.value(network).links;
}

QList<NetworkShare::Member> NetworkShare::groups(quint64 network) const
{
    return shares.value(network).groups;
}

bool NetworkShare::hasGroup(quint64 network, const QByteArray &groupId) const
{
    const auto found = shares.constFind(network);
    return found != shares.cend() && indexOf(found->groups, groupId) >= 0;
}
