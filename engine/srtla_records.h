#pragma once

#include <QHash>
#include <QHostAddress>
#include <QList>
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

// Hashes the address bytes, not the address text: this runs for every datagram.
inline size_t qHash(const Endpoint &endpoint, size_t seed = 0) noexcept
{
    return qHash(endpoint.address, seed) ^ qHash(endpoint.port, seed);
}

// One registered link of a sender.
struct Path
{
    Endpoint endpoint;
    qint64 lastSeenMs = 0;
    // SRT data sequence numbers received on this link and not yet acknowledged.
    QList<quint32> pendingAcks;
};
