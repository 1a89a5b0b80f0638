#pragma once

#include <QByteArrayView>
#include <QHash>
#include <QtGlobal>

#include <deque>

// Senders whose group was removed while its id may still be fresh, each
// with the issue time of that group's id: a REG2 that brings back the id of
// a group removed a moment ago, or an older id of the same sender, must not
// make the group again. Bounded at any rate of removals: an entry goes once
// every id it could refuse is stale anyway, and beyond `capacity` the oldest
// entries go and every id issued up to theirs is refused instead (a sender
// caught by that registers again).
class RemovedGroups
{
public:
    static constexpr int capacity = 65536;

    // Forgets everything; `lifetimeUs` is how long an id stays fresh.
    void reset(qint64 lifetimeUs);
    void note(QByteArrayView senderKey, qint64 issuedUs, qint64 nowUs);
    // True when an id of this sender issued at `issuedUs` names a group
    // removed since, or one older than such a group.
    bool refuses(QByteArrayView senderKey, qint64 issuedUs, qint64 nowUs);
    int size() const { return int(order.size()); }

private:
    struct Entry
    {
        quint64 key = 0;
        qint64 issuedUs = 0;
        qint64 removedUs = 0;
    };
    quint64 keyOf(QByteArrayView senderKey) const;
    void prune(qint64 nowUs);
    void drop(const Entry &entry);

    qint64 lifetimeUs = 0;
    // A keyed 64-bit hash of the sender key, not the 128 bytes: a collision
    // costs a sender one more REG1, and a seed of this run keeps them from
    // being aimed.
    size_t seed = 0;
    // Per sender the latest issue time noted; and the entries in the order
    // of their removal, which is also the order in which they go stale.
    QHash<quint64, qint64> latest;
    std::deque<Entry> order;
    qint64 floorUs = -1;
};
