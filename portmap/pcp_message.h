#pragma once

// PCP (RFC 6887) MAP requests and their answers, as bytes: the part of the
// client that needs no network, so that it can be tried on its own.

#include <QByteArray>
#include <QHostAddress>
#include <optional>

namespace portmap::pcp {

constexpr quint16 serverPort = 5351;
constexpr quint8 protocolUdp = 17;

enum ResultCode : quint8 {
    success = 0,
    unsupportedVersion = 1,
    notAuthorized = 2,
    networkFailure = 7,
    noResources = 8,
    cannotProvideExternal = 11,
};

struct MapRequest
{
    QByteArray nonce; // 12 bytes, the same for a renewal and the removal
    QHostAddress client;
    quint16 internalPort = 0;
    quint16 suggestedExternalPort = 0;
    quint32 lifetime = 0; // 0 removes the mapping
};

struct MapResponse
{
    quint8 result = 0;
    quint32 lifetime = 0;
    // The server's seconds since its mappings began.
    quint32 epoch = 0;
    QByteArray nonce;
    quint16 internalPort = 0;
    quint16 externalPort = 0;
    QHostAddress externalAddress;
};

QByteArray encode(const MapRequest &request);

// An ANNOUNCE request: asks the server only to answer, with its epoch.
QByteArray encodeAnnounce(const QHostAddress &client);

// The epoch of a version-2 answer to ANNOUNCE, whatever its result code:
// any such answer shows a PCP server. nullopt for anything else.
std::optional<quint32> announceEpoch(const QByteArray &datagram);

// A MAP answer of version 2 for UDP; nullopt for anything else, including
// a NAT-PMP-only server's version-0 answer (see isVersionRefusal).
std::optional<MapResponse> decode(const QByteArray &datagram);

// The answer of a server that speaks no PCP, only NAT-PMP (version 0), or
// PCP's own UNSUPP_VERSION.
bool isVersionRefusal(const QByteArray &datagram);

} // namespace portmap::pcp
