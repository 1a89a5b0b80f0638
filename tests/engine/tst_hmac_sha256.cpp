// The system library's HMAC-SHA256 that seals the group ids: the RFC 4231
// answers, and the same MAC as Qt's own for the ids' sizes however often one
// key signs and however often it changes.

#include "platform/hmac_sha256.h"

#include <QMessageAuthenticationCode>
#include <QRandomGenerator>
#include <QTest>

namespace {

const unsigned char *bytesOf(const QByteArray &bytes)
{
    return reinterpret_cast<const unsigned char *>(bytes.constData());
}

QByteArray signWith(HmacSha256 &mac, const QByteArray &data)
{
    unsigned char out[HmacSha256::size];
    if (!mac.sign(bytesOf(data), size_t(data.size()), out))
        return {};
    return QByteArray(reinterpret_cast<const char *>(out), int(HmacSha256::size));
}

QByteArray randomBytes(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator::global()->generate(bytes.begin(), bytes.end());
    return bytes;
}

} // namespace

class TestHmacSha256 : public QObject
{
    Q_OBJECT

private slots:
    void givesTheStandardsAnswers_data()
    {
        QTest::addColumn<QByteArray>("key");
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QByteArray>("mac");
        QTest::newRow("RFC 4231, case 1")
            << QByteArray(20, '\x0b') << QByteArray("Hi There")
            << QByteArray("b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
        QTest::newRow("RFC 4231, case 2: a key shorter than the MAC")
            << QByteArray("Jefe") << QByteArray("what do ya want for nothing?")
            << QByteArray("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
        QTest::newRow("RFC 4231, case 6: a key longer than a block")
            << QByteArray(131, '\xaa') << QByteArray("Test Using Larger Than Block-Size Key - Hash Key First")
            << QByteArray("60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
    }
    void givesTheStandardsAnswers()
    {
        QFETCH(QByteArray, key);
        QFETCH(QByteArray, data);
        QFETCH(QByteArray, mac);

        HmacSha256 hmac;
        QVERIFY(hmac.setKey(bytesOf(key), size_t(key.size())));
        // The second MAC under the key starts from the key alone too.
        QCOMPARE(signWith(hmac, data).toHex(), mac);
        QCOMPARE(signWith(hmac, data).toHex(), mac);
    }

    // A run's secret and the ids' 224 bytes, as the receiver signs them, one
    // REG1 after another, then under a new secret.
    void agreesWithQtForTheGroupIds()
    {
        HmacSha256 hmac;
        for (int secretRound = 0; secretRound < 3; ++secretRound) {
            const QByteArray secret = randomBytes(32);
            QVERIFY(hmac.setKey(bytesOf(secret), size_t(secret.size())));
            for (int i = 0; i < 200; ++i) {
                const QByteArray data = randomBytes(i % 50 == 49 ? i : 224);
                QCOMPARE(signWith(hmac, data),
                         QMessageAuthenticationCode::hash(data, secret, QCryptographicHash::Sha256));
            }
        }
    }

    void signsNothingWithoutAKey()
    {
        HmacSha256 hmac;
        unsigned char out[HmacSha256::size] = {1};
        QVERIFY(!hmac.sign(bytesOf(QByteArray("data")), 4, out));
        QCOMPARE(out[0], 1);
    }
};

QTEST_GUILESS_MAIN(TestHmacSha256)
#include "tst_hmac_sha256.moc"
