#pragma once

#include "srtla_link_rtt.h"

#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QString>
#include <QtGlobal>

// A UDP source or destination.
struct Endpoint
{
    QHostAddress address;
    quint16 port = 0;

    friend bool operator==(const Endpoint &a, const Endpoint &b)
    {
        return a.port == b.port && a.address == b.address;
    }
    friend bool operator!=(const Endpoint &a, const Endpoint &b) { return !(a == b); }
};

// An address as log lines write it before ":port": IPv6 in brackets, so that
// its colons cannot be read as the port's.
inline QString hostText(const QHostAddress &address)
{
    if (address.protocol() == QAbstractSocket::IPv6Protocol)
        return QLatin1Char('[') + address.toString() + QLatin1Char(']');
    return address.toString();
}

// Hashes the address bytes, not the address text: this runs for every datagram.
inline size_t qHash(const Endpoint &endpoint, size_t seed = 0) noexcept
{
    return qHash(endpoint.address, seed) ^ qHash(endpoint.port, seed);
}

// Datagrams counted as they come, and their rate over the latest
// statistics interval, worked out by the statistics tick.
struct Tally
{
    quint64 packets = 0;
    quint64 bytes = 0;
    // Bytes and time at the start of the current interval, and the bytes
    // and length of the latest full one.
    quint64 markBytes = 0;
    qint64 markMs = 0;
    quint64 intervalBytes = 0;
    qint64 intervalMs = 0;
    // A link's bytes over its group's latest interval, for its share of the
    // group's: its own interval may have begun before the group's did.
    quint64 groupMarkBytes = 0;
    quint64 groupIntervalBytes = 0;

    void add(qsizetype size)
    {
        ++packets;
        bytes += quint64(size);
    }
    void startAt(qint64 now) { markMs = now; }
    // Closes the interval at `now`, true when it did; one too short to tell
    // a rate by (a link that joined just before the tick) runs on to the
    // next tick.
    bool mark(qint64 now)
    {
        if (now - markMs < 100)
            return false;
        intervalBytes = bytes - markBytes;
        intervalMs = now - markMs;
        markBytes = bytes;
        markMs = now;
        return true;
    }
    // The link's group closed its interval.
    void markGroup()
    {
        groupIntervalBytes = bytes - groupMarkBytes;
        groupMarkBytes = bytes;
    }
    qint64 bitsPerSecond() const { return intervalMs > 0 ? qint64(intervalBytes * 8000 / quint64(intervalMs)) : 0; }
};

// One registered link of a sender.
struct Path
{
    Endpoint endpoint;
    qint64 lastSeenMs = 0;
    // SRT data sequence numbers received on this link and not yet acknowledged.
    QList<quint32> pendingAcks;
    qint64 joinedMs = 0;
    // The link's number in its group, from 1.
    int number = 0;
    Tally traffic;
    LinkRoundTrip roundTrip;
};
