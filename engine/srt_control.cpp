#include "srt_control.h"

#include <QtEndian>

namespace srt {

namespace {

// The handshake body: version, encryption and extension fields, initial
// sequence number, MTU, flow window, then the handshake type.
constexpr int handshakeTypeOffset = headerSize + 20;

quint32 word(const QByteArray &datagram, int offset)
{
    return qFromBigEndian<quint32>(datagram.constData() + offset);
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

} // namespace srt
