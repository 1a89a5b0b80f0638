/*
 * Checks the byte-level helpers for SRTLA packets: reading and appending big-endian numbers,
 * recognising a packet by type and length, taking the sequence number from an SRT data packet, and
 * building replies. Inputs and expected results are spelled out byte by byte, so a mistake in byte
 * order cannot cancel itself out between a writer and a reader. The tests share no state and can
 * run in any order.
 */
#include "srtla_packets.h"

#include <QTest>

using namespace srtla;

namespace {

// Takes int because a value such as 0x92 does not fit a signed char, and braces allow no
// narrowing; the cast keeps the low eight bits.
QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray out;
    for (int value : values)
        out.append(char(value));
    return out;
}

// A packet of the given size that is zero after its two type bytes. The checks keep the writes
// inside a shorter array: size 1 drops the second byte.
QByteArray filled(int size, int first, int second)
{
    QByteArray out(size, '\0');
    if (size > 0)
        out[0] = char(first);
    if (size > 1)
        out[1] = char(second);
    return out;
}

} // namespace

class TestSrtlaPackets : public QObject
{
    Q_OBJECT

private slots:
    void readsBigEndian_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<uint>("be16");
        QTest::addColumn<uint>("be32");
        QTest::newRow("empty") << QByteArray() << 0u << 0u;
        // Too short an input gives 0 rather than a partial value, so a caller that must tell this
        // from a real zero has to check the size.
        QTest::newRow("one byte reads as zero") << bytes({0x92}) << 0u << 0u;
        QTest::newRow("two bytes") << bytes({0x92, 0x01}) << 0x9201u << 0u;
        QTest::newRow("three bytes") << bytes({0x12, 0x34, 0x56}) << 0x1234u << 0u;
        QTest::newRow("four bytes") << bytes({0x80, 0x02, 0xfe, 0xff}) << 0x8002u << 0x8002feffu;
        QTest::newRow("longer reads the start") << bytes({1, 2, 3, 4, 5}) << 0x0102u << 0x01020304u;
    }
    void readsBigEndian()
    {
        QFETCH(QByteArray, input);
        QFETCH(uint, be16);
        QFETCH(uint, be32);
        QCOMPARE(uint(readBe16(input)), be16);
        QCOMPARE(uint(readBe32(input)), be32);
    }

    void appendsBigEndian()
    {
        // Starts with a byte already in place to show that the numbers are added behind it.
        QByteArray out("x");
        appendBe16(out, 0xabcd);
        appendBe32(out, 0x01020304);
        QCOMPARE(out, QByteArray("x") + bytes({0xab, 0xcd, 1, 2, 3, 4}));
    }

    void classifiesPackets_data()
    {
        QTest::addColumn<QByteArray>("datagram");
        QTest::addColumn<int>("type");
        // -1 accepts any length; otherwise the size must match exactly.
        QTest::addColumn<int>("length");
        QTest::addColumn<bool>("matches");
        // Two type bytes and a 256-byte id make 258; one byte less or more is refused.
        QTest::newRow("REG1 of 258") << filled(258, 0x92, 0x00) << 0x9200 << 258 << true;
        QTest::newRow("REG1 of 257") << filled(257, 0x92, 0x00) << 0x9200 << 258 << false;
        QTest::newRow("REG1 of 259") << filled(259, 0x92, 0x00) << 0x9200 << 258 << false;
        QTest::newRow("REG2 as REG1") << filled(258, 0x92, 0x01) << 0x9200 << 258 << false;
        QTest::newRow("keepalive of 2, any length") << filled(2, 0x90, 0x00) << 0x9000 << -1 << true;
        QTest::newRow("keepalive of 38") << filled(38, 0x90, 0x00) << 0x9000 << -1 << true;
        // The lone 0x90 is not taken for the upper half of 0x9000: a type needs both bytes.
        QTest::newRow("one byte is type 0") << filled(1, 0x90, 0) << 0x9000 << -1 << false;
        QTest::newRow("SRT ACK of 2") << filled(2, 0x80, 0x02) << 0x8002 << -1 << true;
        QTest::newRow("SRT NAK is not an ACK") << filled(16, 0x80, 0x03) << 0x8002 << -1 << false;
    }
    void classifiesPackets()
    {
        QFETCH(QByteArray, datagram);
        QFETCH(int, type);
        QFETCH(int, length);
        QFETCH(bool, matches);
        QCOMPARE(isPacket(datagram, quint16(type), length), matches);
    }

    void readsSrtDataSequence_data()
    {
        QTest::addColumn<QByteArray>("datagram");
        QTest::addColumn<bool>("isData");
        QTest::addColumn<uint>("sequence");
        QByteArray data(16, '\0');
        // 0x7f leaves the top bit clear, which marks data, and sets every other bit of that byte,
        // so a mask that is too narrow would show.
        data[0] = 0x7f;
        data[1] = char(0xff);
        data[2] = 0x12;
        data[3] = 0x34;
        QTest::newRow("data packet of 16") << data << true << 0x7fff1234u;
        // One byte short of the 16-byte SRT header.
        QTest::newRow("15 bytes") << data.left(15) << false << 0u;
        QTest::newRow("control packet") << filled(16, 0x80, 0x02) << false << 0u;
        // Zero is a valid sequence number, so only the returned bool tells whether one was read.
        QTest::newRow("sequence zero") << QByteArray(1316, '\0') << true << 0u;
    }
    void readsSrtDataSequence()
    {
        QFETCH(QByteArray, datagram);
        QFETCH(bool, isData);
        QFETCH(uint, sequence);
        // A marker value: when the datagram is refused, the output must be left as it was.
        quint32 read = 0xdeadbeef;
        QCOMPARE(srtDataSequence(datagram, read), isData);
        if (isData)
            QCOMPARE(uint(read), sequence);
        else
            QCOMPARE(read, 0xdeadbeefu);
    }

    void buildsPackets()
    {
        QCOMPARE(makeTypeOnly(typeRegister3), bytes({0x92, 0x02}));
        QCOMPARE(makeTypeOnly(typeRegisterError), bytes({0x92, 0x10}));
        QCOMPARE(makeTypeOnly(typeRegisterNoGroup), bytes({0x92, 0x11}));

        // Every byte value occurs once, zero included, so a shifted, cut or reordered id would not
        // compare equal.
        QByteArray id(256, '\0');
        for (int i = 0; i < id.size(); ++i)
            id[i] = char(i);
        const QByteArray reg2 = makeRegister2(id);
        QCOMPARE(reg2.size(), 258);
        QCOMPARE(reg2.left(2), bytes({0x92, 0x01}));
        QCOMPARE(reg2.mid(2), id);

        // Two type bytes, two zero bytes and ten numbers of four bytes each: 4 + 40 = 44.
        const QByteArray ack = makeAck({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
        QByteArray expected = bytes({0x91, 0x00, 0x00, 0x00});
        for (int i = 1; i <= 10; ++i)
            expected += bytes({0, 0, 0, i});
        QCOMPARE(ack.size(), 44);
        QCOMPARE(ack, expected);
    }
};

QTEST_GUILESS_MAIN(TestSrtlaPackets)
#include "tst_srtla_packets.moc"
