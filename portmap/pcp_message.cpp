#include "pcp_message.h"

#include <QtEndian>

namespace portmap::pcp {
namespace {

constexpr quint8 version = 2;
constexpr quint8 opcodeAnnounce = 0;
constexpr quint8 opcodeMap = 1;
constexpr quint8 responseBit = 0x80;
constexpr int headerSize = 24;
constexpr int mapSize = 36;
constexpr int nonceSize = 12;

// Every address travels as 16 bytes; IPv4 as ::ffff:a.b.c.d.
void appendAddress(QByteArray &out, const QHostAddress &address)
{
    // By family: toIPv4Address() would take "::" for 0.0.0.0 as well.
    Q_IPV6ADDR bytes{};
    if (address.protocol() == QAbstractSocket::IPv4Protocol) {
        bytes[10] = bytes[11] = 0xff;
        qToBigEndian(address.toIPv4Address(), &bytes[12]);
    } else {
        bytes = address.toIPv6Address();
    }
    out.append(reinterpret_cast<const char *>(&bytes[0]), 16);
}

QHostAddress readAddress(const QByteArray &sixteen)
{
    const auto *bytes = reinterpret_cast<const quint8 *>(sixteen.constData());
    static const quint8 mappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(bytes, bytes + 12, mappedPrefix))
        return QHostAddress(qFromBigEndian<quint32>(bytes + 12));
    return QHostAddress(bytes);
}

void appendBigEndian16(QByteArray &out, quint16 value)
{
    out.append(char(value >> 8)).append(char(value & 0xff));
}

void appendBigEndian32(QByteArray &out, quint32 value)
{
    appendBigEndian16(out, quint16(value >> 16));
    appendBigEndian16(out, quint16(value & 0xffff));
}

} // namespace

QByteArray encodeAnnounce(const QHostAddress &client)
{
    QByteArray out;
    out.reserve(headerSize);
    out.append(char(version)).append(char(opcodeAnnounce)).append(2, '\0');
    appendBigEndian32(out, 0);
    appendAddress(out, client);
    return out;
}

std::optional<quint32> announceEpoch(const QByteArray &datagram)
{
    if (datagram.size() < headerSize)
        return std::nullopt;
    const auto *bytes = reinterpret_cast<const quint8 *>(datagram.constData());
    if (bytes[0] != version || bytes[1] != (responseBit | opcodeAnnounce))
        return std::nullopt;
    return qFromBigEndian<quint32>(bytes + 8);
}

QByteArray encode(const MapRequest &request)
{
    QByteArray out;
    out.reserve(headerSize + mapSize);
    out.append(char(version)).append(char(opcodeMap)).append(2, '\0');
    appendBigEndian32(out, request.lifetime);
    appendAddress(out, request.client);
    out.append(request.nonce.left(nonceSize).leftJustified(nonceSize, '\0'));
    out.append(char(protocolUdp)).append(3, '\0');
    appendBigEndian16(out, request.internalPort);
    appendBigEndian16(out, request.suggestedExternalPort);
    // No wish for the external address: all zeros in the family asked for.
    appendAddress(out, request.client.protocol() == QAbstractSocket::IPv4Protocol
                           ? QHostAddress(quint32(0))
                           : QHostAddress(QHostAddress::AnyIPv6));
    return out;
}

std::optional<MapResponse> decode(const QByteArray &datagram)
{
    if (datagram.size() < headerSize + mapSize)
        return std::nullopt;
    const auto *bytes = reinterpret_cast<const quint8 *>(datagram.constData());
    if (bytes[0] != version || bytes[1] != (responseBit | opcodeMap) || bytes[24 + 12] != protocolUdp)
        return std::nullopt;
    MapResponse response;
    response.result = bytes[3];
    response.lifetime = qFromBigEndian<quint32>(bytes + 4);
    response.epoch = qFromBigEndian<quint32>(bytes + 8);
    response.nonce = datagram.mid(headerSize, nonceSize);
    response.internalPort = qFromBigEndian<quint16>(bytes + headerSize + 16);
    response.externalPort = qFromBigEndian<quint16>(bytes + headerSize + 18);
    response.externalAddress = readAddress(datagram.sliced(headerSize + 20, 16));
    return response;
}

bool isVersionRefusal(const QByteArray &datagram)
{
    if (datagram.size() < 4)
        return false;
    const auto *bytes = reinterpret_cast<const quint8 *>(datagram.constData());
    // NAT-PMP: version 0, opcode 128 + ours, result 1 (unsupported version)
    // in 16 bits; PCP: version 2 with UNSUPP_VERSION.
    if (bytes[0] == 0)
        return (bytes[1] & responseBit) && qFromBigEndian<quint16>(bytes + 2) == 1;
    return bytes[0] == version && (bytes[1] & responseBit) && bytes[3] == unsupportedVersion;
}

} // namespace portmap::pcp
