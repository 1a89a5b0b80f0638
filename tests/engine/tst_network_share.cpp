/*
 * Checks how an address is reduced to the number of its network, and how links are then counted
 * per network and per group within it. The second test takes its network numbers from the same
 * networkOf the first one checks. It adds links, then removes them one by one until nothing is
 * left.
 */
#include "srtla_network_share.h"

#include <QTest>

class TestNetworkShare : public QObject
{
    Q_OBJECT

private slots:
    void networksAreIpv4AddressesAndIpv6Prefixes_data()
    {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<bool>("same");
        QTest::newRow("one IPv4 address") << "203.0.113.7" << "203.0.113.7" << true;
        QTest::newRow("IPv4 neighbours") << "203.0.113.7" << "203.0.113.8" << false;
        // A dual-stack socket reports an IPv4 peer in the mapped form, so both spellings have to
        // give one number.
        QTest::newRow("IPv4, plain and v4-mapped") << "203.0.113.7" << "::ffff:203.0.113.7" << true;
        QTest::newRow("one /64") << "2001:db8:1:2::1" << "2001:db8:1:2:ffff:ffff:ffff:ffff" << true;
        QTest::newRow("neighbouring /64s") << "2001:db8:1:2::1" << "2001:db8:1:3::1" << false;
        QTest::newRow("loopback ::1 and ::2") << "::1" << "::2" << true;
        QTest::newRow("IPv4 and the /64 of ::") << "203.0.113.7" << "::1" << false;
        QTest::newRow("IPv4 0.0.0.1 and the /64 of ::") << "0.0.0.1" << "::1" << false;
    }
    void networksAreIpv4AddressesAndIpv6Prefixes()
    {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(bool, same);
        QCOMPARE(NetworkShare::networkOf(QHostAddress(a)) == NetworkShare::networkOf(QHostAddress(b)), same);
    }

    void countsLinksAndGroupsPerNetwork()
    {
        NetworkShare share;
        const quint64 home = NetworkShare::networkOf(QHostAddress(QStringLiteral("2001:db8:1:2::1")));
        const quint64 other = NetworkShare::networkOf(QHostAddress(QStringLiteral("203.0.113.7")));
        const QByteArray a(256, 'a');
        const QByteArray b(256, 'b');
        share.addLink(home, a);
        share.addLink(home, a);
        share.addLink(home, b);
        share.addLink(other, a);
        // Home now holds a, a and b: three links, but two groups, since a repeated id adds a link
        // and no group.
        QCOMPARE(share.links(home), 3);
        QCOMPARE(share.groups(home).size(), 2);
        QVERIFY(share.hasGroup(home, a) && share.hasGroup(other, a) && !share.hasGroup(other, b));

        // A group stays in a network while any of its links from there does.
        share.removeLink(home, a);
        QVERIFY(share.hasGroup(home, a));
        share.removeLink(home, a);
        QVERIFY(!share.hasGroup(home, a));
        QCOMPARE(share.links(home), 1);
        // A link never added changes nothing.
        share.removeLink(home, a);
        QCOMPARE(share.links(home), 1);
        share.removeLink(home, b);
        share.removeLink(other, a);
        // A network disappears with its last link instead of staying listed with a count of 0.
        QVERIFY(share.networks().isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestNetworkShare)
#include "tst_network_share.moc"
