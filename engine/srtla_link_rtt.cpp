/*
 * Times ACKs by number in a fixed ring, where a new note overwrites the oldest.
 */
#include "srtla_link_rtt.h"

void AckTimes::sent(quint32 ackNumber, qint64 nowMs)
{
    ring[next] = {ackNumber, nowMs};
    next = (next + 1) % ring.size();
}

std::optional<qint64> AckTimes::answered(quint32 ackNumber, qint64 nowMs)
{
    // Newest first: the ACKACK mostly answers one of the latest.
    for (size_t i = 1; i <= ring.size(); ++i) {
        // Adding the size keeps the index from going below zero: with next at 0, the first look is
        // at 127.
        Sent &entry = ring[(next + ring.size() - i) % ring.size()];
        if (entry.atMs >= 0 && entry.number == ackNumber) {
            const qint64 took = nowMs - entry.atMs;
            entry.atMs = -1;
            return took;
        }
    }
    return std::nullopt;
}
