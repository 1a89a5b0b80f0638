/*
 * Puts the engine between a simulated SRTLA sender and a UDP peer in the SRT listener's place, and
 * checks which datagrams cross, over which link and from which port. The usual path is to start
 * the harness, register the sender's links, have the listener admit the caller, send, and wait for
 * what should arrive. Admission comes before data because a group's socket passes only connection
 * requests until the listener has answered. Where something should stay away, a test sends a
 * datagram behind it that does arrive, or waits another 50 ms, before comparing whole lists.
 */
#include "engine_harness.h"
#include "platform_differences.h"
#include "srtla_packets.h"

#include <QTest>

namespace {

// Drops the ports and keeps the order of arrival, so one comparison checks content, order and
// count together.
QList<QByteArray> payloads(const UdpPeer &peer)
{
    QList<QByteArray> out;
    for (const UdpPeer::Datagram &d : peer.received())
        out.append(d.payload);
    return out;
}

// Skips whatever is not an SRTLA ACK, then reads ten big-endian numbers from each one, at offsets
// 4, 8 and so on up to 40. The result keeps the order in which the link received them.
QList<quint32> ackedSequences(const QList<QByteArray> &datagrams)
{
    QList<quint32> sequences;
    for (const QByteArray &d : datagrams) {
        if (!srtla::isPacket(d, srtla::typeAck, 44))
            continue;
        for (int offset = 4; offset < 44; offset += 4)
            sequences.append(srtla::readBe32(d.mid(offset, 4)));
    }
    return sequences;
}

// Both ends are included: range(1, 20) holds 20 numbers, the content of two ACKs.
QList<quint32> range(quint32 from, quint32 to)
{
    QList<quint32> out;
    for (quint32 i = from; i <= to; ++i)
        out.append(i);
    return out;
}

} // namespace

// Each test function starts an engine in a harness of its own, so no group, port or log line
// carries over to the next.
class TestForwarding : public QObject
{
    Q_OBJECT

private slots:
    void mergesAllLinksOntoOneSocket()
    {
        EngineHarness h;
        QVERIFY(h.start());
        auto sender = h.connectedSender(3);
        QVERIFY(sender);
        // The listener's record must be empty after this, since the count of 30 below is of data
        // packets alone.
        QVERIFY(h.admit(*sender));
        QList<QByteArray> sent;
        for (quint32 i = 0; i < 30; ++i) {
            // The size grows with the sequence number, from 200 to 229 bytes, so no two packets
            // are alike and a swapped, cut or doubled one shows in the comparison.
            sent.append(srtData(i, 200 + int(i)));
            sender->send(int(i % 3), sent.last());
        }
        QVERIFY(SrtlaSender::waitFor([&] { return h.listener.received().size() == 30; }, 2000));
        QCOMPARE(payloads(h.listener), sent);
        // One source port for all 30 packets, whichever of the three links brought them: the
        // listener sees a single SRT peer.
        for (const UdpPeer::Datagram &d : h.listener.received())
            QCOMPARE(d.port, h.listener.received().first().port);
        // Exactly one line, so the socket was opened once for the group and not once per link.
        QCOMPARE(h.logsStartingWith("SRT | "),
                 QStringList({QStringLiteral("SRT | Gruppe %1 → 127.0.0.1:%2")
                                  .arg(shortId(sender->groupId()))
                                  .arg(h.listener.port())}));
    }

    // Both groups send the same packet, so the source port is all that tells them apart at the
    // listener.
    void twoGroupsReachTheListenerFromTwoPorts()
    {
        EngineHarness h;
        QVERIFY(h.start());
        auto a = h.connectedSender(1);
        auto b = h.connectedSender(1);
        QVERIFY(a && b);
        QVERIFY(h.admit(*a) && h.admit(*b));
        a->send(0, srtData(1));
        b->send(0, srtData(1));
        QVERIFY(SrtlaSender::waitFor([&] { return h.listener.received().size() == 2; }, 2000));
        QVERIFY(h.listener.received().at(0).port != h.listener.received().at(1).port);
    }

    // Which datagrams from a registered link reach the listener.
    void forwardsByShape_data()
    {
        QTest::addColumn<QByteArray>("datagram");
        QTest::addColumn<bool>("forwarded");
        // Only the first two bytes look like a REG1. With 20 bytes it is far too short to be one,
        // so it has to pass as SRT, just like the REG1 cut to 257 bytes below.
        QByteArray fakeRegister1(20, '\0');
        fakeRegister1[0] = char(0x92);
        // The accepted sizes run from 16 to 1500 bytes, both included; the rows with 15 and 1501
        // bytes lie just outside.
        QTest::newRow("SRT data of 16") << srtData(7, 16) << true;
        QTest::newRow("SRT data of 1500") << srtData(7, 1500) << true;
        QTest::newRow("1501 bytes") << srtData(7, 1501) << false;
        QTest::newRow("15 bytes") << srtData(7, 15) << false;
        QTest::newRow("1 byte") << QByteArray(1, '\x01') << false;
        QTest::newRow("SRT handshake") << srtControl(0, 64) << true;
        QTest::newRow("20 bytes starting as REG1") << fakeRegister1 << true;
        QTest::newRow("REG1 of 257") << SrtlaSender::makeRegister1(SrtlaSender::randomKey()).left(257) << true;
    }
    void forwardsByShape()
    {
        QFETCH(QByteArray, datagram);
        QFETCH(bool, forwarded);
        EngineHarness h;
        QVERIFY(h.start());
        auto sender = h.connectedSender(1);
        QVERIFY(sender);
        QVERIFY(h.admit(*sender));
        sender->send(0, datagram);
        sender->send(0, srtData(99, 100)); // a marker behind it
        // The empty check has to come first, as last() needs an element. Once the marker is the
        // latest arrival, the datagram sent ahead of it on the same link has been forwarded or
        // dropped, so the count below is final.
        QVERIFY(SrtlaSender::waitFor([&] { return !h.listener.received().isEmpty() && payloads(h.listener).last() == srtData(99, 100); }, 2000));
        QCOMPARE(payloads(h.listener).size(), forwarded ? 2 : 1);
        if (forwarded)
            QCOMPARE(payloads(h.listener).first(), datagram);
    }

    // What reaches the listener from a group, by the listener's latest word
    // to it: until it answered the group's caller, only connection requests.
    void forwardsOnlyRequestsUntilTheListenerAnswers_data()
    {
        using HS = srt::HandshakeType;
        // The listener's datagrams in the order it sends them. An empty one is not sent: it tells
        // the test to repeat the caller's request at that point.
        QTest::addColumn<QList<QByteArray>>("listenerSaid");
        QTest::addColumn<bool>("forwardsAll");
        const QByteArray answer = srtListenerHandshake(HS::Conclusion);
        const QByteArray induction = srtListenerHandshake(HS::Induction);
        const QByteArray ack = srtFullAck(20000, 1000, 8000, 100, 1000, 130000);
        const QByteArray shutdown = srtToCaller(srt::ControlType::Shutdown);
        // To another connection's socket, as an older caller of the group
        // still gets it.
        QByteArray otherAck = ack;
        // Byte 15 is the low byte of the destination socket ID, which fills bytes 12 to 15 of an
        // SRT header. The packet stays the same otherwise, so the row tests the address alone.
        otherAck[15] = 0x42;
        QByteArray otherShutdown = shutdown;
        otherShutdown[15] = 0x42;
        QTest::newRow("nothing") << QList<QByteArray>{} << false;
        QTest::newRow("its conclusion answered") << QList<QByteArray>{answer} << true;
        // Any listening SRT socket answers anyone's induction.
        QTest::newRow("an induction answer") << QList<QByteArray>{induction} << false;
        QTest::newRow("an induction, then a conclusion answer") << QList<QByteArray>{induction, answer} << true;
        QTest::newRow("an ACK to its socket") << QList<QByteArray>{ack} << true;
        QTest::newRow("an ACK to another socket") << QList<QByteArray>{induction, otherAck} << false;
        // The latest word decides: the answer and the ACK open the way, and the shutdown closes it
        // again.
        QTest::newRow("a shutdown") << QList<QByteArray>{answer, ack, shutdown} << false;
        QTest::newRow("another connection's shutdown") << QList<QByteArray>{answer, otherShutdown} << true;
        QTest::newRow("a refusal") << QList<QByteArray>{answer, srtListenerHandshake(HS(1005))} << false;
        // An empty word: the caller dials again.
        QTest::newRow("its conclusion answered after a shutdown")
            << QList<QByteArray>{answer, shutdown, {}, answer} << true;
    }
    // Plays the listener's words to the group, then sends one data packet, one ACKACK and one
    // request, and looks at which of them the listener gets.
    void forwardsOnlyRequestsUntilTheListenerAnswers()
    {
        QFETCH(QList<QByteArray>, listenerSaid);
        QFETCH(bool, forwardsAll);
        EngineHarness h;
        QVERIFY(h.start());
        auto sender = h.connectedSender(1);
        QVERIFY(sender);
        const QByteArray request = srtHandshake(srt::HandshakeType::Conclusion);
        sender->send(0, request);
        QVERIFY(SrtlaSender::waitFor([&] { return h.listener.received().size() == 1; }, 2000));
        // The request has opened the group's socket, and its source port is where the listener's
        // words must go. The record is then cleared, so that a later request is not mistaken for
        // this one.
        const quint16 groupPort = h.listener.received().first().port;
        h.listener.clear();
        // Counts the words really sent to the group, which is also how many datagrams link 0 must
        // have received. An empty word does not count.
        qsizetype said = 0;
        for (const QByteArray &word : listenerSaid) {
            if (word.isEmpty()) {
                // Once what the listener said before has come.
                QVERIFY(SrtlaSender::waitFor([&] { return sender->received(0).size() == said; }, 2000));
                // The wait above matters: words and requests reach the engine on different
                // sockets, so without it the new request could be handled before the shutdown it
                // is meant to follow.
                sender->send(0, request);
                QVERIFY(SrtlaSender::waitFor([&] { return h.listener.received().size() == 1; }, 2000));
                h.listener.clear();
                continue;
            }
            h.listener.sendTo(word, groupPort);
            ++said;
        }
        // Words that do not open the way still go back to the sender, so their number shows that
        // the engine has handled them all before the data is sent.
        QVERIFY(SrtlaSender::waitFor([&] { return sender->received(0).size() == said; }, 2000));

        // The request last: it always passes, so it tells when all came.
        const QList<QByteArray> sent{srtData(1), srtControl(quint16(srt::ControlType::AckAck)), request};
        for (const QByteArray &datagram : sent)
            sender->send(0, datagram);
        QVERIFY(SrtlaSender::waitFor([&] { return payloads(h.listener).contains(request); }, 2000));
        // Gives a datagram that should have been held back time to show up.
        QTest::qWait(50);
        QCOMPARE(payloads(h.listener), forwardsAll ? sent : QList<QByteArray>{request});
        // What it does not forward, the engine still counts.
        QCOMPARE(h.engine.figures().first().dataPackets, 1u);
    }

    void keepalivesComeBackAndOpenNothing_data()
    {
        // The 2 bytes are a bare type; the longer rows carry a payload that has to come back as
        // well.
        QTest::addColumn<int>("size");
        QTest::newRow("2 bytes") << 2;
        QTest::newRow("10 bytes") << 10;
        QTest::newRow("38 bytes") << 38;
    }
    // The echo returns unchanged on the link that sent the keepalive. No caller is admitted here,
    // so a forwarded datagram or an opened socket could only come from the keepalive or the short
    // packet behind it.
    void keepalivesComeBackAndOpenNothing()
    {
        QFETCH(int, size);
        EngineHarness h;
        QVERIFY(h.start());
        auto sender = h.connectedSender(2);
        QVERIFY(sender);
        // The type fills bytes 0 and 1, so the filler starts at index 2. Its values all differ:
        // 14, 21, 28 and on, wrapping past 255, so that index 37 gives 259 - 256 = 3. A shifted or
        // cut echo would not match.
        QByteArray keepalive = srtla::makeTypeOnly(srtla::typeKeepalive);
        for (int i = 2; i < size; ++i)
            keepalive.append(char(i * 7));
        sender->send(1, keepalive);
        sender->send(1, srtData(1, 12)); // short: dropped, but keeps the link alive
        QVERIFY(SrtlaSender::waitFor([&] { return !sender->received(1).isEmpty(); }, 2000));
        QTest::qWait(50);
        QCOMPARE(sender->received(1), QList<QByteArray>({keepalive}));
        QVERIFY(sender->received(0).isEmpty());
        QVERIFY(h.listener.received().isEmpty());
        // Opening a group's socket logs such a line, so none means that no socket was opened.
        QVERIFY(h.logsStartingWith("SRT | ").isEmpty());
    }

    // The count runs per link: ten data packets on a link bring one ACK, on that same link,
    // listing their ten sequence numbers.
    void acknowledgesEveryTenthDataPacketPerLink()
    {
        EngineHarness h;
        QVERIFY(h.start());
        auto sender = h.connectedSender(2);
        QVERIFY(sender);
        QVERIFY(h.admit(*sender));
        // 25 on link 0; on link 1, 10 interleaved with control packets.
        for (quint32 i = 1; i <= 25; ++i)
            sender->send(0, srtData(i));
        for (quint32 i = 101; i <= 110; ++i) {
            sender->send(1, srtData(i));
            sender->send(1, srtControl(6)); // ACKACK: forwarded, never acknowledged
        }
        // 45 is 25 data packets from link 0 plus 10 data and 10 control packets from link 1.
        QVERIFY(SrtlaSender::waitFor([&] { return h.listener.received().size() == 45; }, 2000));
        QTest::qWait(50);
        // Packets 21 to 25 are an unfinished ten and stay unacknowledged. A count over the whole
        // group would have mixed them with those of link 1.
        QCOMPARE(ackedSequences(sender->received(0)), range(1, 20));
        QCOMPARE(ackedSequences(sender->received(1)), range(101, 110));
        // Counts all datagrams, not just ACKs, so admission must leave nothing in the sender's
        // record.
        QCOMPARE(sender->received(0).size(), 2);
        QCOMPARE(sender->received(1).size(), 1);
    }

    // ACKs go out on every link of the group, while a NAK takes just the latest link, the one that
    // last joined or carried SRT traffic.
    void listenerAnswersTakeTheRightLinks()
    {
        EngineHarness h;
        QVERIFY(h.start());
        auto sender = h.connectedSender(3);
        QVERIFY(sender);
        const QByteArray ack = srtControl(2, 44);
        const QByteArray nak = srtControl(3, 24);
        const QByteArray twoByteAck = srtla::makeTypeOnly(srtla::typeSrtAck);

        // Before any SRT traffic the group has no socket, so open one with its
        // caller's admission and a data packet on link 1; from then on link 1
        // is the latest link.
        const quint16 groupPort = h.openGroupSocket(*sender, 1, srtData(1));
        QVERIFY(groupPort != 0);

        h.listener.sendTo(ack, groupPort);
        h.listener.sendTo(nak, groupPort);
        h.listener.sendTo(twoByteAck, groupPort);
        // Link 1 is the one to wait for, as it alone gets all three; the pause then lets a stray
        // copy show up on the others.
        QVERIFY(SrtlaSender::waitFor([&] { return sender->received(1).size() == 3; }, 2000));
        QTest::qWait(50);
        QCOMPARE(sender->received(0), QList<QByteArray>({ack, twoByteAck}));
        QCOMPARE(sender->received(1), QList<QByteArray>({ack, nak, twoByteAck}));
        QCOMPARE(sender->received(2), QList<QByteArray>({ack, twoByteAck}));

        // A link that joins becomes the latest one until SRT traffic says otherwise.
        for (int link = 0; link < 3; ++link)
            sender->takeReceived(link);
        // The wait below compares the whole record, so the answer to this registration must not
        // stay in it.
        QVERIFY(sender->registerLink(2));
        h.listener.sendTo(nak, groupPort);
        QVERIFY(SrtlaSender::waitFor([&] { return sender->received(2) == QList<QByteArray>({nak}); }, 2000));
        sender->send(0, srtControl(6));
        // Two datagrams: the data packet that opened the socket and this ACKACK. Seeing it arrive
        // proves that link 0 is the latest before the next NAK leaves; otherwise the NAK could
        // still take link 2.
        QVERIFY(SrtlaSender::waitFor([&] { return h.listener.received().size() == 2; }, 2000));
        h.listener.sendTo(nak, groupPort);
        QVERIFY(SrtlaSender::waitFor([&] { return sender->received(0) == QList<QByteArray>({nak}); }, 2000));
        // A keepalive does not move the return link.
        sender->sendKeepalive(1);
        // The echo shows that the keepalive has been handled, so the NAK sent next would take link
        // 1 if a keepalive counted as traffic.
        QVERIFY(SrtlaSender::waitFor([&] { return sender->received(1).size() == 1; }, 2000));
        h.listener.sendTo(nak, groupPort);
        QVERIFY(SrtlaSender::waitFor([&] { return sender->received(0).size() == 2; }, 2000));
    }

    void stopClosesTheGroupSocket()
    {
        EngineHarness h;
        QVERIFY(h.start());
        auto sender = h.connectedSender(1);
        QVERIFY(sender);
        const quint16 groupPort = h.openGroupSocket(*sender, 0, srtData(1));
        QVERIFY(groupPort != 0);
        h.engine.stop();
        // The port is free again: something else can take it.
        QUdpSocket taker;
        // DontShareAddress makes the bind fail as long as another socket holds the port.
        QVERIFY(taker.bind(QHostAddress::LocalHost, groupPort, QAbstractSocket::DontShareAddress));
    }

    // The listener may come and go (an OBS source restarting): errors are
    // logged, the socket stays, and forwarding and answers resume.
    void survivesAnAbsentListener_data()
    {
        QTest::addColumn<bool>("answeredBefore");
        // As when OBS opens the media source after the caller began to dial...
        QTest::newRow("away from the first request") << false;
        // ...and when it reopens it under a stream.
        QTest::newRow("closed under the stream") << true;
    }

    // Takes one group through a closed port and back: requests into nothing, a new listener on the
    // same port, then its answer, data and an ACK. One opening line at the end shows that the
    // socket lived through it all.
    void survivesAnAbsentListener()
    {
        QFETCH(bool, answeredBefore);
        EngineHarness h;
        const quint16 listenerPort = freeUdpPort();
        QVERIFY(h.startTowards(listenerPort));
        auto sender = h.connectedSender(2);
        QVERIFY(sender);
        const QString prefix = "SRT | Gruppe " + shortId(sender->groupId()) + ": ";
        const QByteArray request = srtHandshake(srt::HandshakeType::Conclusion);
        // A listener answers where the datagram came from.
        const auto answer = [](UdpPeer &listener, const QByteArray &datagram) {
            // Needs at least one datagram in the listener's record, so each call comes after a
            // wait for one.
            listener.sendTo(datagram, listener.received().last().port);
        };
        if (answeredBefore) {
            // This listener lives only in this block. Leaving it closes the port under the running
            // group, which is the case the second row is about.
            UdpPeer listener(QHostAddress::LocalHost, listenerPort);
            sender->send(0, request);
            QVERIFY(SrtlaSender::waitFor([&] { return listener.received().size() == 1; }, 2000));
            answer(listener, srtListenerHandshake(srt::HandshakeType::Conclusion));
            sender->send(0, srtData(1));
            QVERIFY(SrtlaSender::waitFor([&] { return listener.received().size() == 2; }, 2000));
            // A keepalive: it comes back over the link of the latest data.
            answer(listener, srtControl(1));
            QVERIFY(SrtlaSender::waitFor([&] { return sender->received(0).contains(srtControl(1)); }, 2000));
        }
        // Its caller dials on into the closed port.
        for (quint32 i = 0; i < 20; ++i) {
            sender->send(int(i % 2), request);
            // Spreads the requests over about 100 ms, as a refusal comes back only some time after
            // the datagram it belongs to.
            QTest::qWait(5);
        }
        if (udpRefusalsReported()) {
            QVERIFY(SrtlaSender::waitFor([&] { return !h.logsStartingWith(prefix).isEmpty(); }, 2000));
            qInfo("%lld error lines for 20 connection requests, e.g. \"%s\"",
                  qlonglong(h.logsStartingWith(prefix).size()), qPrintable(h.logsStartingWith(prefix).first()));
        } else {
            qInfo("wine reports no refused UDP datagram, unlike Windows and Linux: no error lines expected");
        }

        UdpPeer listener(QHostAddress::LocalHost, listenerPort);
        // After the first part link 0 already holds answers, so the wait below looks for growth
        // and not for a fixed number.
        const qsizetype answersBefore = sender->received(0).size();
        sender->send(0, request);
        QVERIFY(SrtlaSender::waitFor([&] { return listener.received().size() == 1; }, 2000));
        answer(listener, srtListenerHandshake(srt::HandshakeType::Conclusion));
        // The data must not leave earlier: until this answer is through, the group may still be
        // passing requests alone.
        QVERIFY(SrtlaSender::waitFor([&] { return sender->received(0).size() > answersBefore; }, 2000));
        sender->send(0, srtData(100));
        sender->send(1, srtData(101));
        // The new listener counts from zero: one request and one data packet from each link.
        QVERIFY(SrtlaSender::waitFor([&] { return listener.received().size() == 3; }, 2000));
        const QByteArray ack = srtToCaller(srt::ControlType::Ack);
        answer(listener, ack);
        // Link 1 sent last, but an ACK goes to every link, so link 0 has to get it too.
        QVERIFY(SrtlaSender::waitFor([&] { return sender->received(0).contains(ack); }, 2000));
        QCOMPARE(h.logsStartingWith("SRT | Gruppe " + shortId(sender->groupId()) + " → ").size(), 1);
    }
};

QTEST_GUILESS_MAIN(TestForwarding)
#include "tst_forwarding.moc"
