#include "srt_control.h"

#include <QtEndian>

namespace srt {

namespace {

// In the header: the socket id a packet is addressed to.
constexpr int destinationOffset = 12;
// The handshake body: version, encryption and extension fields, initial
// sequence number, MTU, flow window, then the handshake type.
constexpr int versionOffset = headerSize;
// The encryption field and the extension field, 16 bits each.
constexpr int encryptionAndExtensionOffset = headerSize + 4;
constexpr int handshakeTypeOffset = headerSize + 20;
// ...then the socket id, the SYN cookie and the peer's 16-byte address;
// extensions follow, each a 16-bit type, a 16-bit length in 32-bit words
// and its content.
constexpr int handshakeSocketOffset = headerSize + 24;
constexpr int cookieOffset = headerSize + 28;
constexpr int extensionsOffset = handshakeSize;
constexpr quint16 streamIdExtension = 5;
// The version 5 a listener answers with, and the magic of its extension
// field that tells a version 5 caller to go on with its extensions.
constexpr quint32 handshakeVersion = 5;
constexpr quint16 srtMagic = 0x4a17;
// SRT accepts no longer stream id.
constexpr int maxStreamIdBytes = 512;

// The light ACK carries one word, the small one four, the full one seven.
constexpr int fullAckSize = headerSize + 28;

quint32 word(const QByteArray &datagram, int offset)
{
    return qFromBigEndian<quint32>(datagram.constData() + offset);
}

void writeWord(QByteArray &datagram, int offset, quint32 value)
{
    qToBigEndian<quint32>(value, datagram.data() + offset);
}

} // namespace

std::optional<ControlHeader> readControlHeader(const QByteArray &datagram)
{
    if (datagram.size() < headerSize)
        return std::nullopt;
    const quint32 first = word(datagram, 0);
    if (!(first & 0x80000000u))
        return std::nullopt;
    ControlHeader header;
    header.type = ControlType((first >> 16) & 0x7fff);
    header.subtype = quint16(first & 0xffff);
    header.typeInfo = word(datagram, 4);
    header.timestamp = word(datagram, 8);
    header.destinationSocket = word(datagram, 12);
    return header;
}

std::optional<HandshakeType> readHandshakeType(const QByteArray &datagram)
{
    const std::optional<ControlHeader> header = readControlHeader(datagram);
    if (!header || header->type != ControlType::Handshake || datagram.size() < handshakeTypeOffset + 4)
        return std::nullopt;
    return HandshakeType(word(datagram, handshakeTypeOffset));
}

std::optional<quint32> readHandshakeSocket(const QByteArray &datagram)
{
    if (!isHandshake(datagram) || datagram.size() < handshakeSocketOffset + 4)
        return std::nullopt;
    return word(datagram, handshakeSocketOffset);
}

std::optional<FullAck> readFullAck(const QByteArray &datagram)
{
    if (datagram.size() < fullAckSize || !isControl(datagram, ControlType::Ack))
        return std::nullopt;
    FullAck ack;
    ack.lastAcknowledged = word(datagram, headerSize) & 0x7fffffffu;
    ack.rttUs = word(datagram, headerSize + 4);
    ack.rttVarianceUs = word(datagram, headerSize + 8);
    ack.availableBuffer = word(datagram, headerSize + 12);
    ack.packetsPerSecond = word(datagram, headerSize + 16);
    ack.capacityPacketsPerSecond = word(datagram, headerSize + 20);
    ack.bytesPerSecond = word(datagram, headerSize + 24);
    return ack;
}

std::optional<quint32> readAcknowledged(const QByteArray &datagram)
{
    if (datagram.size() < headerSize + 4 || !isControl(datagram, ControlType::Ack))
        return std::nullopt;
    return word(datagram, headerSize) & 0x7fffffffu;
}

QList<LossRange> readLossRanges(const QByteArray &datagram)
{
    QList<LossRange> ranges;
    if (!isControl(datagram, ControlType::Nak))
        return ranges;
    const int end = int(datagram.size()) - 3;
    for (int at = headerSize; at < end; at += 4) {
        const quint32 number = word(datagram, at);
        LossRange range{number & 0x7fffffffu, number & 0x7fffffffu};
        // A range's start without its end counts as the one number.
        if ((number & 0x80000000u) && at + 4 < end) {
            at += 4;
            range.last = word(datagram, at) & 0x7fffffffu;
            if (sequenceDistance(range.first, range.last) < 0)
                continue;
        }
        ranges.append(range);
    }
    return ranges;
}

std::optional<QString> readStreamId(const QByteArray &datagram)
{
    if (readHandshakeType(datagram) != HandshakeType::Conclusion)
        return std::nullopt;
    const int size = int(datagram.size());
    for (int at = extensionsOffset; at + 4 <= size;) {
        const quint32 head = word(datagram, at);
        const int length = int(head & 0xffff) * 4;
        at += 4;
        if (length > size - at)
            return std::nullopt;
        if (quint16(head >> 16) == streamIdExtension) {
            if (length > maxStreamIdBytes)
                return std::nullopt;
            // Sent as 32-bit words with their bytes in reverse order.
            QByteArray id(length, Qt::Uninitialized);
            for (int i = 0; i < length; i += 4)
                qToLittleEndian<quint32>(word(datagram, at + i), id.data() + i);
            while (id.endsWith('\0'))
                id.chop(1);
            return QString::fromUtf8(id);
        }
        at += length;
    }
    return std::nullopt;
}

std::optional<quint32> readHandshakeCookie(const QByteArray &datagram)
{
    if (!isHandshake(datagram) || datagram.size() < cookieOffset + 4)
        return std::nullopt;
    return word(datagram, cookieOffset);
}

bool isWholeHandshake(const QByteArray &datagram)
{
    if (!isHandshake(datagram) || datagram.size() < handshakeSize)
        return false;
    const int size = int(datagram.size());
    int at = extensionsOffset;
    while (at + 4 <= size)
        at += 4 + int(word(datagram, at) & 0xffff) * 4;
    return at == size;
}

QByteArray withHandshakeCookie(const QByteArray &handshake, quint32 cookie)
{
    Q_ASSERT(handshake.size() >= handshakeSize);
    QByteArray out = handshake;
    writeWord(out, cookieOffset, cookie);
    return out;
}

QByteArray inductionAnswer(const QByteArray &induction, quint32 cookie)
{
    Q_ASSERT(induction.size() >= handshakeSize);
    // What follows the body is the caller's business, not the answer's.
    QByteArray answer = induction.left(handshakeSize);
    writeWord(answer, destinationOffset, word(induction, handshakeSocketOffset));
    writeWord(answer, versionOffset, handshakeVersion);
    writeWord(answer, encryptionAndExtensionOffset, srtMagic);
    writeWord(answer, cookieOffset, cookie);
    return answer;
}

} // namespace srt
