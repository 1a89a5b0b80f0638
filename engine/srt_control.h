#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <optional>

// Reads SRT control packets: the 16-byte header every one of them carries
// and the bodies the receiver looks into. Big-endian throughout.
namespace srt {

constexpr int headerSize = 16;

enum class ControlType : quint16 {
    Handshake = 0x0000,
    Keepalive = 0x0001,
    Ack = 0x0002,
    Nak = 0x0003,
    Shutdown = 0x0005,
    AckAck = 0x0006,
    UserDefined = 0x7fff,
};

// The handshake type word of a handshake's body.
enum class HandshakeType : quint32 {
    WaveAHand = 0x00000000,
    Induction = 0x00000001,
    Conclusion = 0xffffffff,
    Agreement = 0xfffffffe,
};

struct ControlHeader
{
    ControlType type = ControlType::Handshake;
    quint16 subtype = 0;
    quint32 typeInfo = 0;
    quint32 timestamp = 0;
    quint32 destinationSocket = 0;
};

// The header of a control packet; nothing for data packets and for
// datagrams shorter than a header.
std::optional<ControlHeader> readControlHeader(const QByteArray &datagram);

// A handshake's type word, when the datagram is a handshake long enough to
// carry one.
std::optional<HandshakeType> readHandshakeType(const QByteArray &datagram);

// True for a handshake, whatever its direction and type. A few comparisons.
inline bool isHandshake(const QByteArray &datagram)
{
    return datagram.size() >= headerSize && datagram.constData()[0] == char(0x80) && datagram.constData()[1] == 0;
}

// True for a caller asking to connect: a handshake to socket id 0, which is
// how the induction and the conclusion reach a listener. Runs for every
// control packet of a stream: a few comparisons, no parsing.
inline bool isConnectionRequest(const QByteArray &datagram)
{
    if (!isHandshake(datagram))
        return false;
    const char *b = datagram.constData();
    return b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] == 0;
}

} // namespace srt
