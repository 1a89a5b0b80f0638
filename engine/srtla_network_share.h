#pragma once

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QtGlobal>

// What each source network holds of the engine: its links, and the groups
// with a link from it. One stranger commands an IPv4 address or an IPv6
// /64 (a home line gets a /64 or more): bounded per network, it cannot
// take the places of senders elsewhere. Changed where links come and go
// (registration, the sweep, a group's removal), never per datagram.
class NetworkShare
{
public:
    static constexpr int groupsPerNetwork = 16;
    static constexpr int linksPerNetwork = 64;

    struct Member
    {
        QByteArray groupId;
        // The group's links from this network.
        int links = 0;
    };

    // An IPv4 address, plain or v4-mapped, or the /64 of an IPv6 one. IPv4
    // keys lie in ff00::/8, multicast, which no sender's address is in.
    static quint64 networkOf(const QHostAddress &address);

    void addLink(quint64 network, const QByteArray &groupId);
    void removeLink(quint64 network, const QByteArray &groupId);
    void clear();

    int links(quint64 network) const;
    // The groups with a link from the network; a copy that stays valid while
    // the share changes.
    QList<Member> groups(quint64 network) const;
    bool hasGroup(quint64 network, const QByteArray &groupId) const;
    // Networks with a link; for checks of the engine's tables.
    QList<quint64> networks() const { return shares.keys(); }

private:
    struct Share
    {
        int links = 0;
        // At most groupsPerNetwork: a plain list is quickest.
        QList<Member> groups;
    };
    QHash<quint64, Share> shares;
};
