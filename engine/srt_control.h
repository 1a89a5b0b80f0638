#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QtGlobal>

#include <optional>

// Reads SRT control packets: the 16-byte header every one of them carries
// and the bodies the receiver looks into. Big-endian throughout.
namespace srt {

constexpr int headerSize = 16;
// A handshake up to its extensions: the header and a 48-byte body.
constexpr int handshakeSize = headerSize + 48;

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

// A listener refuses a caller with a handshake whose type word is a reason
// code from 1000 up, in place of the conclusion.
inline bool isRefusal(HandshakeType type)
{
    const quint32 word = quint32(type);
    return word >= 1000 && word < quint32(HandshakeType::Agreement);
}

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

// What a listener's full ACK reports about the stream it receives. Light
// and small ACKs end before the rates and are not read.
struct FullAck
{
    quint32 lastAcknowledged = 0;
    quint32 rttUs = 0;
    quint32 rttVarianceUs = 0;
    // Free room in the receiver's buffer, in packets.
    quint32 availableBuffer = 0;
    quint32 packetsPerSecond = 0;
    // Estimated link capacity, in packets per second.
    quint32 capacityPacketsPerSecond = 0;
    quint32 bytesPerSecond = 0;
};

std::optional<FullAck> readFullAck(const QByteArray &datagram);

// The sequence number every ACK, light ones too, leads with: the listener
// has what came before it, or has given it up.
std::optional<quint32> readAcknowledged(const QByteArray &datagram);

// How far sequence number b lies past a in SRT's 31-bit space; negative
// when it lies before.
inline qint64 sequenceDistance(quint32 a, quint32 b)
{
    const qint64 ahead = (b - a) & 0x7fffffffu;
    return ahead < 0x40000000 ? ahead : ahead - 0x80000000ll;
}

// Sequence numbers a NAK reports lost, from first to last inclusive.
struct LossRange
{
    quint32 first = 0;
    quint32 last = 0;
    // How many numbers the range holds, the 31-bit wrap taken into account.
    quint32 count() const { return ((last - first) & 0x7fffffffu) + 1; }
};

// The ranges of a NAK, single numbers as ranges of one; nothing for other
// datagrams. A range whose end lies more than half the sequence space past
// its start is malformed and left out.
QList<LossRange> readLossRanges(const QByteArray &datagram);

// The stream id (SID extension) a caller's conclusion handshake carries,
// trailing padding removed; nothing when there is none.
std::optional<QString> readStreamId(const QByteArray &datagram);

// True for a control packet of the given type. A few comparisons.
inline bool isControl(const QByteArray &datagram, ControlType type)
{
    const quint16 word = 0x8000 | quint16(type);
    return datagram.size() >= headerSize && quint8(datagram.constData()[0]) == word >> 8
        && quint8(datagram.constData()[1]) == (word & 0xff);
}

// True for a handshake, whatever its direction and type.
inline bool isHandshake(const QByteArray &datagram)
{
    return isControl(datagram, ControlType::Handshake);
}

// The socket id an SRT packet, data or control, is addressed to: bytes
// 12-15 of the header. Nothing for a datagram shorter than a header.
inline std::optional<quint32> readDestinationSocket(const QByteArray &datagram)
{
    if (datagram.size() < headerSize)
        return std::nullopt;
    const auto *b = reinterpret_cast<const uchar *>(datagram.constData());
    return quint32(b[12]) << 24 | quint32(b[13]) << 16 | quint32(b[14]) << 8 | quint32(b[15]);
}

// The socket id a handshake names as its sender's own: a caller's in its
// requests, the listener's in its answers.
std::optional<quint32> readHandshakeSocket(const QByteArray &datagram);

// The SYN cookie of a handshake, which a listener issues with its answer to
// an induction and a caller brings back in its conclusion.
std::optional<quint32> readHandshakeCookie(const QByteArray &datagram);

// True when a handshake is whole: its body, then extensions that each fit
// and end where the datagram ends. What a listener would take apart.
bool isWholeHandshake(const QByteArray &datagram);

// The handshake with `cookie` in place of its own; the handshake must hold
// a whole body. Copies the datagram.
QByteArray withHandshakeCookie(const QByteArray &handshake, quint32 cookie);

// A listener's answer to a caller's whole induction: the caller's own words
// sent back to its socket, as version 5 with SRT's magic in the extension
// field, no encryption asked and `cookie` to bring back.
QByteArray inductionAnswer(const QByteArray &induction, quint32 cookie);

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
