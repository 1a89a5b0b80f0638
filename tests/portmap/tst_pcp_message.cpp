// PCP MAP requests as RFC 6887 lays them out, and the answers the client
// must take, or leave for the next protocol.
#include "pcp_message.h"

#include <QTest>

using namespace portmap;

namespace {

const QByteArray nonce = QByteArray::fromHex("0102030405060708090a0b0c");

QByteArray answer(quint8 version, quint8 opcode, quint8 result, const QByteArray &address,
                  quint16 externalPort, quint8 protocol = 17)
{
    QByteArray out;
    out.append(char(version)).append(char(opcode)).append('\0').append(char(result));
    out.append(QByteArray::fromHex("00000e10")); // lifetime 3600
    out.append(QByteArray::fromHex("0000002a")); // epoch
    out.append(12, '\0');
    out.append(nonce).append(char(protocol)).append(3, '\0');
    out.append(QByteArray::fromHex("1388")); // internal port 5000
    out.append(char(externalPort >> 8)).append(char(externalPort & 0xff));
    out.append(QByteArray::fromHex(address));
    return out;
}

const QByteArray mapped203 = "00000000000000000000ffffcb007101"; // ::ffff:203.0.113.1
const QByteArray global6 = "20010db8000200000000000000000020";   // 2001:db8:2::20

} // namespace

class TestPcpMessage : public QObject
{
    Q_OBJECT

private slots:
    void requestIsLaidOutAsTheRfcSays_data()
    {
        QTest::addColumn<QString>("client");
        QTest::addColumn<quint32>("lifetime");
        QTest::addColumn<QByteArray>("expected");
        QTest::addRow("IPv4 map") << QStringLiteral("198.51.100.20") << 3600u
                                  << QByteArray("0201000000000e10"
                                                "00000000000000000000ffffc6336414"
                                                "0102030405060708090a0b0c"
                                                "11000000"
                                                "1388"
                                                "1388"
                                                "00000000000000000000ffff00000000");
        QTest::addRow("IPv6 removal") << QStringLiteral("2001:db8:2::20") << 0u
                                      << QByteArray("0201000000000000"
                                                    "20010db8000200000000000000000020"
                                                    "0102030405060708090a0b0c"
                                                    "11000000"
                                                    "1388"
                                                    "1388"
                                                    "00000000000000000000000000000000");
    }

    void requestIsLaidOutAsTheRfcSays()
    {
        QFETCH(QString, client);
        QFETCH(quint32, lifetime);
        QFETCH(QByteArray, expected);
        const pcp::MapRequest request{nonce, QHostAddress(client), 5000, 5000, lifetime};
        QCOMPARE(pcp::encode(request).toHex(), expected);
    }

    void answersAreReadOrLeft_data()
    {
        QTest::addColumn<QByteArray>("datagram");
        QTest::addColumn<bool>("taken");
        QTest::addColumn<bool>("versionRefused");
        QTest::addColumn<int>("result");
        QTest::addColumn<QString>("address");
        QTest::addColumn<int>("externalPort");
        QTest::addRow("IPv4 success") << answer(2, 0x81, 0, mapped203, 5000) << true << false << 0
                                      << QStringLiteral("203.0.113.1") << 5000;
        QTest::addRow("IPv6 pinhole") << answer(2, 0x81, 0, global6, 5000) << true << false << 0
                                      << QStringLiteral("2001:db8:2::20") << 5000;
        QTest::addRow("another port offered") << answer(2, 0x81, 0, mapped203, 5001) << true << false << 0
                                              << QStringLiteral("203.0.113.1") << 5001;
        QTest::addRow("carrier NAT names its shared address")
            << answer(2, 0x81, 8, "00000000000000000000ffff64400001", 0) << true << false << 8
            << QStringLiteral("100.64.0.1") << 0;
        QTest::addRow("PCP's unsupported version")
            << answer(2, 0x81, 1, mapped203, 0) << true << true << 1 << QStringLiteral("203.0.113.1") << 0;
        QTest::addRow("NAT-PMP server refuses version 2")
            << QByteArray::fromHex("008100010000002a") << false << true << 0 << QString() << 0;
        QTest::addRow("a request, not an answer")
            << answer(2, 0x01, 0, mapped203, 5000) << false << false << 0 << QString() << 0;
        QTest::addRow("another opcode (PEER)")
            << answer(2, 0x82, 0, mapped203, 5000) << false << false << 0 << QString() << 0;
        QTest::addRow("TCP") << answer(2, 0x81, 0, mapped203, 5000, 6) << false << false << 0 << QString()
                             << 0;
        QTest::addRow("cut short") << answer(2, 0x81, 0, mapped203, 5000).left(59) << false << false << 0
                                   << QString() << 0;
        QTest::addRow("empty") << QByteArray() << false << false << 0 << QString() << 0;
    }

    void answersAreReadOrLeft()
    {
        QFETCH(QByteArray, datagram);
        QFETCH(bool, taken);
        QFETCH(bool, versionRefused);
        QFETCH(int, result);
        QFETCH(QString, address);
        QFETCH(int, externalPort);
        QCOMPARE(pcp::isVersionRefusal(datagram), versionRefused);
        const auto response = pcp::decode(datagram);
        QCOMPARE(response.has_value(), taken);
        if (!response)
            return;
        QCOMPARE(int(response->result), result);
        QCOMPARE(response->nonce, nonce);
        QCOMPARE(response->lifetime, 3600u);
        QCOMPARE(response->epoch, 42u);
        QCOMPARE(response->internalPort, quint16(5000));
        QCOMPARE(int(response->externalPort), externalPort);
        QCOMPARE(response->externalAddress, QHostAddress(address));
    }

    void announceAsksOnlyForAnAnswer()
    {
        const QByteArray request = pcp::encodeAnnounce(QHostAddress(QStringLiteral("2001:db8:2::20")));
        QCOMPARE(request.toHex(), QByteArray("02000000" "00000000" + global6));
    }

    // Any version-2 answer to ANNOUNCE shows a server, with its epoch.
    void announceAnswersShowAServer_data()
    {
        QTest::addColumn<QByteArray>("datagram");
        QTest::addColumn<bool>("taken");
        QTest::addRow("success") << QByteArray::fromHex("02800000000000000000002a000000000000000000000000") << true;
        QTest::addRow("an error still shows a server")
            << QByteArray::fromHex("02800004000000000000002a000000000000000000000000") << true;
        QTest::addRow("a MAP answer") << answer(2, 0x81, 0, mapped203, 5000) << false;
        QTest::addRow("the request itself")
            << QByteArray::fromHex("02000000000000000000002a000000000000000000000000") << false;
        QTest::addRow("NAT-PMP's version") << QByteArray::fromHex("0080000000000000") << false;
        QTest::addRow("cut short") << QByteArray::fromHex("02800000000000000000002a") << false;
    }

    void announceAnswersShowAServer()
    {
        QFETCH(QByteArray, datagram);
        QFETCH(bool, taken);
        const auto epoch = pcp::announceEpoch(datagram);
        QCOMPARE(epoch.has_value(), taken);
        if (epoch)
            QCOMPARE(*epoch, 42u);
    }
};

QTEST_GUILESS_MAIN(TestPcpMessage)
#include "tst_pcp_message.moc"
