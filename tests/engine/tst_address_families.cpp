// IPv4 and IPv6 senders on the one SRTLA port: one group's links may mix
// the families, as a phone's mobile data over IPv6 and its Wi-Fi over IPv4.

#include "engine_harness.h"
#include "srtla_packets.h"

#include <QTest>

#include <algorithm>

namespace {

const QHostAddress linkOverIpv6(QHostAddress::LocalHostIPv6);
const QHostAddress linkOverIpv4(QStringLiteral("127.0.0.2"));

bool ipv6Loopback()
{
    QUdpSocket probe;
    return probe.bind(QHostAddress::LocalHostIPv6, 0);
}

int acksIn(const QList<QByteArray> &datagrams)
{
    return int(std::count_if(datagrams.cbegin(), datagrams.cend(),
                             [](const QByteArray &d) { return srtla::isPacket(d, srtla::typeAck, 44); }));
}

} // namespace

class TestAddressFamilies : public QObject
{
    Q_OBJECT

private slots:
    void logLinesNameTheSender_data()
    {
        QTest::addColumn<QString>("local");
        QTest::addColumn<QString>("host");
        // A dual-stack socket gets IPv4 senders as ::ffff:127.0.0.2; they
        // are written as an IPv4 socket wrote them.
        QTest::newRow("IPv4") << linkOverIpv4.toString() << QStringLiteral("127.0.0.2");
        QTest::newRow("IPv6") << linkOverIpv6.toString() << QStringLiteral("[::1]");
    }

    void logLinesNameTheSender()
    {
        QFETCH(QString, local);
        QFETCH(QString, host);
        if (QHostAddress(local).protocol() == QAbstractSocket::IPv6Protocol && !ipv6Loopback())
            QSKIP("no ::1 here");
        EngineHarness h;
        QVERIFY(h.start());
        auto sender = h.sender();
        QCOMPARE(sender->addLink(QHostAddress(local)), 0);
        const QByteArray key = SrtlaSender::randomKey();
        QVERIFY(sender->registerGroup(key, 0));
        QVERIFY(sender->registerLink(0));
        const QString endpoint = QStringLiteral("%1:%2").arg(host).arg(sender->localPort(0));
        QCOMPARE(h.logsStartingWith("REG"),
                 QStringList({"REG1 | Neue Gruppe " + shortId(key) + " von " + endpoint,
                              "REG3 | Weg " + endpoint + " verbunden, Gruppe " + shortId(key)}));
        QVERIFY(!h.logs().join('\n').contains(QStringLiteral("IPv6")));
    }

    void oneGroupOverBothFamilies()
    {
        if (!ipv6Loopback())
            QSKIP("no ::1 here");
        EngineHarness h;
        QVERIFY(h.start());
        auto sender = h.connectedSenderFrom({linkOverIpv6, linkOverIpv4});
        QVERIFY(sender);
        QCOMPARE(h.logsStartingWith("REG3").size(), 2);

        // Both links' SRT reaches the listener through the group's one socket,
        // and each link is acknowledged for what it carried.
        QVERIFY(h.admit(*sender, 0));
        for (quint32 sequence = 1; sequence <= 20; ++sequence)
            sender->send(int(sequence % 2), srtData(sequence));
        QVERIFY(SrtlaSender::waitFor([&] { return h.listener.received().size() == 20; }, 5000));
        const quint16 groupPort = h.listener.received().first().port;
        for (const UdpPeer::Datagram &datagram : h.listener.received())
            QCOMPARE(datagram.port, groupPort);
        QVERIFY(SrtlaSender::waitFor(
            [&] { return acksIn(sender->received(0)) == 1 && acksIn(sender->received(1)) == 1; }, 2000));
        QCOMPARE(h.logsStartingWith("SRT | Gruppe").size(), 1);

        // The listener's ACK goes out over both families; its NAK over the
        // link that carried the latest SRT (sequence 20, the IPv6 link).
        sender->takeReceived(0);
        sender->takeReceived(1);
        const QByteArray ack = srtControl(2, 44);
        const QByteArray nak = srtControl(3, 20);
        h.listener.sendTo(ack, groupPort);
        h.listener.sendTo(nak, groupPort);
        const QList<QByteArray> overIpv6{ack, nak};
        const QList<QByteArray> overIpv4{ack};
        QVERIFY(SrtlaSender::waitFor([&] { return sender->received(0) == overIpv6; }, 2000));
        QVERIFY(SrtlaSender::waitFor([&] { return sender->received(1) == overIpv4; }, 2000));

        // A keepalive comes back over the family it went out on.
        sender->takeReceived(0);
        sender->takeReceived(1);
        sender->sendKeepalive(0);
        QVERIFY(SrtlaSender::waitFor([&] { return sender->received(0).size() == 1; }, 2000));
        QVERIFY(srtla::isPacket(sender->received(0).first(), srtla::typeKeepalive, 10));
        QVERIFY(sender->received(1).isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestAddressFamilies)
#include "tst_address_families.moc"
