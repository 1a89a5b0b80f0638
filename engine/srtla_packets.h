#pragma once

#include <QByteArray>
#include <QList>
#include <QtGlobal>

// Wire format of SRTLA and the one SRT header word the receiver looks at.
// Every multi-byte integer is big-endian; every function reads at offset 0.
namespace srtla {

constexpr quint16 typeKeepalive = 0x9000;
constexpr quint16 typeAck = 0x9100;
constexpr quint16 typeRegister1 = 0x9200;
constexpr quint16 typeRegister2 = 0x9201;
constexpr quint16 typeRegister3 = 0x9202;
constexpr quint16 typeRegisterError = 0x9210;
constexpr quint16 typeRegisterNoGroup = 0x9211;
// First two bytes of an SRT ACK: control bit plus control type 2.
constexpr quint16 typeSrtAck = 0x8002;
// ...and of an SRT NAK, control type 3.
constexpr quint16 typeSrtNak = 0x8003;

constexpr int maxDatagramSize = 1500;
constexpr int senderKeySize = 128;
constexpr int groupIdSize = 256;
constexpr int registrationSize = 2 + groupIdSize;
constexpr int srtHeaderSize = 16;
constexpr int sequencesPerAck = 10;

quint16 readBe16(const QByteArray &bytes);
quint32 readBe32(const QByteArray &bytes);
void appendBe16(QByteArray &bytes, quint16 value);
void appendBe32(QByteArray &bytes, quint32 value);

// True when the datagram starts with `type` and, unless requiredLength is
// negative, is exactly requiredLength bytes long.
bool isPacket(const QByteArray &datagram, quint16 type, int requiredLength);

// The sequence number of an SRT data packet; false for control packets and
// for datagrams shorter than an SRT header.
bool srtDataSequence(const QByteArray &datagram, quint32 &sequence);

QByteArray makeTypeOnly(quint16 type);
QByteArray makeRegister2(const QByteArray &id);
QByteArray makeAck(const QList<quint32> &sequences);

} // namespace srtla
