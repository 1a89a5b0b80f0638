/*
 * Pins down how received SRT datagrams are read: the number an ACK acknowledges, the figures of a
 * full ACK, the losses a NAK lists, whether a handshake is whole, and the stream id in its
 * extensions. Datagrams are built in memory as big-endian words behind a 16-byte header, so no
 * socket is opened. Qt Test runs each _data slot first and then calls its namesake once per row.
 * Beside well-formed datagrams, the tables hold cut, mistyped and contradictory ones, which must
 * give nothing or only their intact part.
 */
#include "engine_harness.h"
#include "srt_control.h"
#include "srtla_packets.h"

#include <QTest>

#include <initializer_list>

namespace {

QByteArray words(std::initializer_list<quint32> values)
{
    QByteArray out;
    for (const quint32 value : values)
        srtla::appendBe32(out, value);
    return out;
}

// Four header words, then the body. The top bit marks a control packet and the type sits from bit
// 16 up; the shift binds tighter than the |, so type 2 gives 0x80020000. The last word is the
// destination socket, here an arbitrary 0x42.
QByteArray control(srt::ControlType type, const QByteArray &body)
{
    return words({0x80000000u | quint32(type) << 16, 0u, 0u, 0x42u}) + body;
}

} // namespace

Q_DECLARE_METATYPE(std::optional<srt::FullAck>)

class TestSrtControl : public QObject
{
    Q_OBJECT

private slots:
    void readsFullAcksOnly_data()
    {
        QTest::addColumn<QByteArray>("datagram");
        QTest::addColumn<bool>("full");
        QTest::addColumn<qint64>("acknowledged"); // -1: none
        // Seven words, 28 bytes. The first has its top bit set on purpose: sequence numbers have
        // 31 bits, so 0x80000123 must read as 0x123.
        const QByteArray body = words({0x80000123u, 25000u, 4000u, 7000u, 450u, 9000u, 600000u});
        QTest::newRow("full ACK") << control(srt::ControlType::Ack, body) << true << qint64(0x123);
        QTest::newRow("full ACK, longer") << control(srt::ControlType::Ack, body + words({1u})) << true << qint64(0x123);
        // This and the next two rows cut the body to 4, 16 and 24 bytes: the acknowledged number
        // is still there, but anything under 28 bytes is no full ACK.
        QTest::newRow("light ACK") << control(srt::ControlType::Ack, body.left(4)) << false << qint64(0x123);
        QTest::newRow("small ACK") << control(srt::ControlType::Ack, body.left(16)) << false << qint64(0x123);
        QTest::newRow("a word short") << control(srt::ControlType::Ack, body.left(24)) << false << qint64(0x123);
        QTest::newRow("ACK without a number") << control(srt::ControlType::Ack, body.left(3)) << false << qint64(-1);
        // Same body and size as the full ACK, so only the type can rule it out.
        QTest::newRow("NAK of that size") << control(srt::ControlType::Nak, body) << false << qint64(-1);
        QTest::newRow("ACKACK of that size") << control(srt::ControlType::AckAck, body) << false << qint64(-1);
        QTest::newRow("data packet") << words({0x00000002u, 0u, 0u, 0u}) + body << false << qint64(-1);
    }
    void readsFullAcksOnly()
    {
        QFETCH(QByteArray, datagram);
        QFETCH(bool, full);
        QFETCH(qint64, acknowledged);
        const std::optional<quint32> number = srt::readAcknowledged(datagram);
        // The wider signed type holds every 32-bit number, so -1 cannot be mistaken for one.
        QCOMPARE(number ? qint64(*number) : -1, acknowledged);
        const std::optional<srt::FullAck> ack = srt::readFullAck(datagram);
        QCOMPARE(ack.has_value(), full);
        // Without a full ACK the optional is empty and must not be dereferenced below.
        if (!full)
            return;
        QCOMPARE(ack->lastAcknowledged, 0x123u);
        QCOMPARE(ack->rttUs, 25000u);
        QCOMPARE(ack->rttVarianceUs, 4000u);
        QCOMPARE(ack->availableBuffer, 7000u);
        QCOMPARE(ack->packetsPerSecond, 450u);
        QCOMPARE(ack->capacityPacketsPerSecond, 9000u);
        QCOMPARE(ack->bytesPerSecond, 600000u);
    }

    void readsLossRanges_data()
    {
        QTest::addColumn<QByteArray>("datagram");
        QTest::addColumn<QList<quint32>>("expected"); // first, last, first, last...
        QTest::addColumn<quint32>("lost");
        const auto nak = [](std::initializer_list<quint32> numbers) {
            return control(srt::ControlType::Nak, words(numbers));
        };
        QTest::newRow("one number") << nak({7}) << QList<quint32>{7, 7} << 1u;
        // The top bit marks a range's first number and the next word is its last, both included:
        // 10 to 14 is 5 lost.
        QTest::newRow("a range") << nak({0x80000000u | 10, 14}) << QList<quint32>{10, 14} << 5u;
        QTest::newRow("numbers and ranges")
            << nak({3, 0x80000000u | 10, 14, 20}) << QList<quint32>{3, 3, 10, 14, 20, 20} << 7u;
        // Numbers wrap after 0x7fffffff, so this range is 0x7ffffffe, 0x7fffffff, 0 and 1: 4 lost,
        // though its last is below its first.
        QTest::newRow("a range over the wrap")
            << nak({0x80000000u | 0x7ffffffeu, 1}) << QList<quint32>{0x7ffffffeu, 1} << 4u;
        // With no word left for the end, the start counts as a single loss: 5 and 9 make 2.
        QTest::newRow("a range's start at the end") << nak({5, 0x80000000u | 9}) << QList<quint32>{5, 5, 9, 9} << 2u;
        // Going from 14 to 10 is no wrap but a contradiction. Both words are dropped and reading
        // goes on, so 20 is still found.
        QTest::newRow("a range ending before it starts")
            << nak({0x80000000u | 14, 10, 20}) << QList<quint32>{20, 20} << 1u;
        // The length is given because the literal starts with a zero byte, where a plain C string
        // would end.
        QTest::newRow("a torn last word") << nak({7}) + QByteArray("\x00\x00", 2) << QList<quint32>{7, 7} << 1u;
        QTest::newRow("empty NAK") << nak({}) << QList<quint32>{} << 0u;
        QTest::newRow("ACK") << control(srt::ControlType::Ack, words({7})) << QList<quint32>{} << 0u;
        // The fifth word stands where a NAK's first number would; the clear top bit of the first
        // word keeps it from being read.
        QTest::newRow("data packet") << words({7u, 0u, 0u, 0u, 7u}) << QList<quint32>{} << 0u;
    }
    void readsLossRanges()
    {
        QFETCH(QByteArray, datagram);
        QFETCH(QList<quint32>, expected);
        QFETCH(quint32, lost);
        QList<quint32> read;
        quint32 count = 0;
        for (const srt::LossRange &range : srt::readLossRanges(datagram)) {
            read << range.first << range.last;
            count += range.count();
        }
        QCOMPARE(read, expected);
        QCOMPARE(count, lost);
    }

    void tellsWholeHandshakes_data()
    {
        QTest::addColumn<QByteArray>("datagram");
        QTest::addColumn<bool>("whole");
        const QByteArray extensions = srtHandshakeRequest() + srtStreamIdExtension("cam2");
        const QByteArray conclusion = srtHandshake(srt::HandshakeType::Conclusion, extensions);
        QTest::newRow("without extensions") << srtHandshake(srt::HandshakeType::Induction) << true;
        QTest::newRow("with extensions") << conclusion << true;
        QTest::newRow("an empty extension") << srtHandshake(srt::HandshakeType::Conclusion, srtExtension(7, {}))
                                            << true;
        QTest::newRow("the body cut short") << srtHandshake(srt::HandshakeType::Induction).chopped(1) << false;
        // The last extension still declares its full length, which now reaches 4 bytes past the
        // datagram.
        QTest::newRow("an extension running past the end") << conclusion.chopped(4) << false;
        QTest::newRow("a torn word after them") << conclusion + QByteArray(2, '\0') << false;
        // Exactly as long as a handshake without extensions, so the type alone decides.
        QTest::newRow("not a handshake")
            << control(srt::ControlType::Keepalive, QByteArray(srt::handshakeSize - srt::headerSize, '\0')) << false;
    }
    void tellsWholeHandshakes()
    {
        QFETCH(QByteArray, datagram);
        QFETCH(bool, whole);
        QCOMPARE(srt::isWholeHandshake(datagram), whole);
    }

    void readsStreamId_data()
    {
        QTest::addColumn<QByteArray>("datagram");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<bool>("found");
        const auto conclusion = [](const QByteArray &extensions) {
            return srtHandshake(srt::HandshakeType::Conclusion, extensions);
        };
        // Lengths 1 to 5 and 25 leave every possible remainder in the last four-byte word, so
        // padding must not show up in the id. The length also gives each row its own name.
        for (const QByteArray &text : {QByteArray("a"), QByteArray("ab"), QByteArray("abc"), QByteArray("abcd"),
                                      QByteArray("abcde"), QByteArray("#!::r=live/feed,m=publish")})
            QTest::addRow("%d bytes after HSREQ", int(text.size()))
                << conclusion(srtHandshakeRequest() + srtStreamIdExtension(text)) << QString::fromLatin1(text) << true;
        QTest::newRow("UTF-8") << conclusion(srtStreamIdExtension("B\xc3\xbchne")) << QStringLiteral("Bühne")
                               << true;
        QTest::newRow("512 bytes") << conclusion(srtStreamIdExtension(QByteArray(512, 'x')))
                                   << QString(512, QLatin1Char('x')) << true;
        // 516 is the next whole word above the 512 bytes still accepted. A longer id is refused,
        // not cut down.
        QTest::newRow("longer than SRT takes")
            << conclusion(srtStreamIdExtension(QByteArray(516, 'x'))) << QString() << false;
        QTest::newRow("no SID") << conclusion(srtHandshakeRequest()) << QString() << false;
        QTest::newRow("no extensions") << conclusion({}) << QString() << false;
        // Half of the eight characters are still there, but a partial id must not be returned as
        // if it were the caller's.
        QTest::newRow("SID running past the end")
            << conclusion(srtHandshakeRequest() + srtStreamIdExtension("abcdefgh").chopped(4)) << QString() << false;
        // The first extension's declared length now swallows the first word of the intact one
        // behind it, so the id there must not be found.
        QTest::newRow("extension running past the end")
            << conclusion(srtHandshakeRequest().chopped(4) + srtStreamIdExtension("abcd")) << QString() << false;
        QTest::newRow("induction") << srtHandshake(srt::HandshakeType::Induction, srtStreamIdExtension("abcd"))
                                   << QString() << false;
        // The 48 zero bytes put the extension at the offset it has in a real handshake; only the
        // packet type differs.
        QTest::newRow("not a handshake") << control(srt::ControlType::Keepalive, QByteArray(48, '\0') + srtStreamIdExtension("abcd"))
                                         << QString() << false;
    }
    void readsStreamId()
    {
        QFETCH(QByteArray, datagram);
        QFETCH(QString, expected);
        QFETCH(bool, found);
        const std::optional<QString> id = srt::readStreamId(datagram);
        QCOMPARE(id.has_value(), found);
        if (found)
            QCOMPARE(*id, expected);
    }
};

QTEST_GUILESS_MAIN(TestSrtControl)
#include "tst_srt_control.moc"
