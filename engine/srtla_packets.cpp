/*
 * Reads and writes big-endian integers, tells packets apart by their first bytes and builds the
 * receiver's replies. The readers return 0 for input that is too short, so a caller that must tell
 * this from a real zero checks the size first, as srtDataSequence does.
 */
#include "srtla_packets.h"

#include <QtEndian>

namespace srtla {

quint16 readBe16(const QByteArray &bytes)
{
    if (bytes.size() < 2)
        return 0;
    const auto *b = reinterpret_cast<const uchar *>(bytes.constData());
    return quint16((b[0] << 8) | b[1]);
}

quint32 readBe32(const QByteArray &bytes)
{
    if (bytes.size() < 4)
        return 0;
    const auto *b = reinterpret_cast<const uchar *>(bytes.constData());
    // Widened before shifting: a byte from 0x80 up, shifted by 24 as an int, would not fit its
    // positive range.
    return (quint32(b[0]) << 24) | (quint32(b[1]) << 16) | (quint32(b[2]) << 8) | quint32(b[3]);
}

void appendBe16(QByteArray &bytes, quint16 value)
{
    bytes.append(char(value >> 8));
    bytes.append(char(value & 0xff));
}

void appendBe32(QByteArray &bytes, quint32 value)
{
    appendBe16(bytes, quint16(value >> 16));
    appendBe16(bytes, quint16(value & 0xffff));
}

bool isPacket(const QByteArray &datagram, quint16 type, int requiredLength)
{
    if (requiredLength >= 0 && datagram.size() != requiredLength)
        return false;
    // A datagram under two bytes reads as type 0, which none of the type constants equals.
    return readBe16(datagram) == type;
}

bool srtDataSequence(const QByteArray &datagram, quint32 &sequence)
{
    if (datagram.size() < srtHeaderSize)
        return false;
    // The top bit marks a control packet; a data packet has it clear, so the whole word is the
    // sequence number.
    const quint32 word = readBe32(datagram);
    if (word & 0x80000000u)
        return false;
    sequence = word;
    return true;
}

QByteArray makeTypeOnly(quint16 type)
{
    QByteArray packet;
    appendBe16(packet, type);
    return packet;
}

QByteArray makeRegister2(const QByteArray &id)
{
    QByteArray packet;
    packet.reserve(2 + id.size());
    appendBe16(packet, typeRegister2);
    packet.append(id);
    return packet;
}

QByteArray makeAck(const QList<quint32> &sequences)
{
    // Sent after every tenth data packet of a link: written in place.
    QByteArray packet(int(4 + 4 * sequences.size()), Qt::Uninitialized);
    char *out = packet.data();
    // The type fills the upper half, giving the word 0x91000000. The loop steps four bytes on
    // before each write, so ten sequences end exactly at byte 44.
    qToBigEndian(quint32(typeAck) << 16, out);
    for (const quint32 sequence : sequences)
        qToBigEndian(sequence, out += 4);
    return packet;
}

} // namespace srtla
