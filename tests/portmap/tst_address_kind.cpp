// Which addresses the receiver may name to the phone as its public one.
#include "address_kind.h"

#include <QTest>

class TestAddressKind : public QObject
{
    Q_OBJECT

private slots:
    void publicIpv4_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("isPublic");
        QTest::addRow("internet") << QStringLiteral("84.150.3.7") << true;
        // The lab's router stands for a real one.
        QTest::addRow("documentation") << QStringLiteral("203.0.113.1") << true;
        QTest::addRow("carrier NAT, first") << QStringLiteral("100.64.0.1") << false;
        QTest::addRow("carrier NAT, last") << QStringLiteral("100.127.255.254") << false;
        QTest::addRow("just above carrier NAT") << QStringLiteral("100.128.0.1") << true;
        QTest::addRow("just below carrier NAT") << QStringLiteral("100.63.255.255") << true;
        QTest::addRow("private 10") << QStringLiteral("10.1.2.3") << false;
        QTest::addRow("private 172.16") << QStringLiteral("172.31.0.1") << false;
        QTest::addRow("172.32 is public") << QStringLiteral("172.32.0.1") << true;
        QTest::addRow("private 192.168") << QStringLiteral("192.168.178.1") << false;
        QTest::addRow("link-local") << QStringLiteral("169.254.1.1") << false;
        QTest::addRow("loopback") << QStringLiteral("127.0.0.1") << false;
        QTest::addRow("unspecified") << QStringLiteral("0.0.0.0") << false;
        QTest::addRow("empty") << QString() << false;
        QTest::addRow("IPv6") << QStringLiteral("2001:db8::1") << false;
    }

    void publicIpv4()
    {
        QFETCH(QString, address);
        QFETCH(bool, isPublic);
        QCOMPARE(portmap::isPublicIpv4(QHostAddress(address)), isPublic);
    }

    void globalIpv6_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("isGlobal");
        QTest::addRow("global") << QStringLiteral("2001:db8:2::20") << true;
        QTest::addRow("link-local") << QStringLiteral("fe80::1") << false;
        QTest::addRow("unique-local") << QStringLiteral("fd00::1") << false;
        QTest::addRow("loopback") << QStringLiteral("::1") << false;
        QTest::addRow("IPv4-mapped") << QStringLiteral("::ffff:203.0.113.1") << false;
        QTest::addRow("IPv4") << QStringLiteral("203.0.113.1") << false;
    }

    void globalIpv6()
    {
        QFETCH(QString, address);
        QFETCH(bool, isGlobal);
        QCOMPARE(portmap::isGlobalIpv6(QHostAddress(address)), isGlobal);
    }
};

QTEST_GUILESS_MAIN(TestAddressKind)
#include "tst_address_kind.moc"
