#include "srtla_removed_groups.h"

#include <QRandomGenerator>

void RemovedGroups::reset(qint64 lifetime)
{
    lifetimeUs = lifetime;
    seed = size_t(QRandomGenerator::system()->generate64());
    latest.clear();
    order.clear();
    floorUs = -1;
}

quint64 RemovedGroups::keyOf(QByteArrayView senderKey) const
{
    return quint64(qHash(senderKey, seed));
}

void RemovedGroups::note(QByteArrayView senderKey, qint64 issuedUs, qint64 nowUs)
{
    // An id already stale needs no refusal of its own.
    if (nowUs - issuedUs > lifetimeUs)
        return;
    prune(nowUs);
    if (order.size() >= size_t(capacity)) {
        floorUs = qMax(floorUs, order.front().issuedUs);
        drop(order.front());
        order.pop_front();
    }
    const quint64 key = keyOf(senderKey);
    qint64 &known = latest[key];
    known = qMax(known, issuedUs);
    order.push_back(Entry{key, issuedUs, nowUs});
}

bool RemovedGroups::refuses(QByteArrayView senderKey, qint64 issuedUs, qint64 nowUs)
{
    prune(nowUs);
    if (issuedUs <= floorUs)
        return true;
    const auto found = latest.constFind(keyOf(senderKey));
    return found != latest.cend() && issuedUs <= found.value();
}

void RemovedGroups::prune(qint64 nowUs)
{
    // Removed longer ago than an id lives: its id, issued before its
    // removal, is stale.
    while (!order.empty() && nowUs - order.front().removedUs > lifetimeUs) {
        drop(order.front());
        order.pop_front();
    }
}

void RemovedGroups::drop(const Entry &entry)
{
    // Only the sender's latest entry stands for it in `latest`.
    const auto found = latest.find(entry.key);
    if (found != latest.end() && found.value() == entry.issuedUs)
        latest.erase(found);
}
