/*
 * Checks the cookie inside a group ID and the memory of removed groups that goes with it.
 * GroupCookie writes issue time and source into an ID so that it can later confirm them, and
 * RemovedGroups refuses IDs that would still pass but belong to a group already removed. Both take
 * the time as an argument, so the tests need no clock and can probe a limit to the microsecond.
 */
#include "srtla_group_cookie.h"
#include "srtla_packets.h"
#include "srtla_removed_groups.h"

#include <QTest>

namespace {

constexpr qint64 issuedAt = 5'000'000;
constexpr qint64 lifetime = GroupCookie::lifetimeUs;

// One byte repeated over the whole key, so two fill values stand for two senders.
QByteArray keyOf(char fill)
{
    return QByteArray(srtla::senderKeySize, fill);
}

// Builds an ID in the order the engine's callers need: the sender's key first, then room for the
// rest, which issue() fills in place. The bytes added by resize() have no defined value until
// then.
QByteArray idFor(GroupCookie &cookie, const QByteArray &key, const Endpoint &source, qint64 at)
{
    QByteArray id = key;
    id.resize(srtla::groupIdSize);
    cookie.issue(id, source, at);
    return id;
}

} // namespace

class TestGroupCookie : public QObject
{
    Q_OBJECT

private slots:
    void checksWhatItIssued_data()
    {
        QTest::addColumn<QString>("address");
        // The index of the byte to change, or -1 to leave the ID as issued.
        QTest::addColumn<int>("tamperAt");
        QTest::addColumn<qint64>("checkAt");
        QTest::addColumn<bool>("newSecret");
        QTest::addColumn<bool>("passes");

        const QString v4 = QStringLiteral("203.0.113.7");
        const QString v6 = QStringLiteral("2001:db8::7");
        QTest::newRow("IPv4, at once") << v4 << -1 << issuedAt << false << true;
        QTest::newRow("IPv6, at once") << v6 << -1 << issuedAt << false << true;
        // The last microsecond of the lifetime still counts; the next row, one later, is refused.
        QTest::newRow("IPv4, at the end of its life") << v4 << -1 << issuedAt + lifetime << false << true;
        QTest::newRow("IPv6, too old") << v6 << -1 << issuedAt + lifetime + 1 << false << false;
        QTest::newRow("from the future") << v4 << -1 << issuedAt - 1 << false << false;
        QTest::newRow("another secret, as after a restart") << v4 << -1 << issuedAt << true << false;
        // Every field, the sender key's first and last byte included.
        for (const int at : {0, 127, 128, 135, 136, 151, 152, 153, 154, 223, 224, 255})
            QTest::addRow("byte %d changed", at) << v6 << at << issuedAt << false << false;
    }
    void checksWhatItIssued()
    {
        QFETCH(QString, address);
        QFETCH(int, tamperAt);
        QFETCH(qint64, checkAt);
        QFETCH(bool, newSecret);
        QFETCH(bool, passes);

        GroupCookie cookie;
        const Endpoint source{QHostAddress(address), 40000};
        QByteArray id = idFor(cookie, keyOf('\x5a'), source, issuedAt);
        QCOMPARE(id.size(), srtla::groupIdSize);
        QCOMPARE(id.left(srtla::senderKeySize), keyOf('\x5a'));
        // Flipping one bit changes the byte whatever it held, which a fixed value could not
        // promise.
        if (tamperAt >= 0)
            id[tamperAt] = char(id[tamperAt] ^ 0x01);
        // The ID was issued under the old secret, so the check must now fail although the ID
        // itself is untouched.
        if (newSecret)
            cookie.setSecret(GroupCookie::randomSecret());

        const std::optional<GroupCookie::Contents> contents = cookie.check(id, checkAt);
        QCOMPARE(contents.has_value(), passes);
        // A refused ID gives an empty optional, which must not be read.
        if (passes) {
            QCOMPARE(contents->issuedUs, issuedAt);
            QCOMPARE(contents->source, source);
            // IPv4 comes back as plain IPv4, as the engine keeps its senders.
            QCOMPARE(contents->source.address.protocol(), source.address.protocol());
        }
    }

    // Same key, same source, same microsecond: the part behind the key must differ all the same,
    // and issuing the second ID must not spoil the first.
    void idsIssuedAlikeDiffer()
    {
        GroupCookie cookie;
        const Endpoint source{QHostAddress(QStringLiteral("203.0.113.7")), 40000};
        const QByteArray first = idFor(cookie, keyOf('\x01'), source, issuedAt);
        const QByteArray second = idFor(cookie, keyOf('\x01'), source, issuedAt);
        QVERIFY(first.mid(srtla::senderKeySize) != second.mid(srtla::senderKeySize));
        QVERIFY(cookie.check(first, issuedAt) && cookie.check(second, issuedAt));
    }

    void removedGroupsRefuseTheirIds_data()
    {
        QTest::addColumn<qint64>("noted");    // the removed group's issue time
        QTest::addColumn<qint64>("removed");  // when it was removed
        QTest::addColumn<bool>("sameSender");
        QTest::addColumn<qint64>("issued");   // the id a REG2 brings
        QTest::addColumn<qint64>("asked");    // when
        QTest::addColumn<bool>("refused");

        const qint64 t = 20'000'000;
        // The issue time decides what is refused: IDs of that sender issued at t or before, but
        // not at t + 1.
        QTest::newRow("the removed group's own id") << t << t + 100 << true << t << t + 200 << true;
        QTest::newRow("an older id of that sender") << t << t + 100 << true << t - 5 << t + 200 << true;
        QTest::newRow("a later id of that sender") << t << t + 100 << true << t + 1 << t + 200 << false;
        QTest::newRow("another sender") << t << t + 100 << false << t << t + 200 << false;
        QTest::newRow("forgotten once its id is stale") << t << t + 100 << true << t << t + 100 + lifetime + 1
                                                        << false;
        // The memory runs from the removal, not from the issue: removed at t + 100, it holds up to
        // and including t + 100 + lifetime, and one microsecond later it is gone.
        QTest::newRow("kept while it is fresh") << t << t + 100 << true << t << t + 100 + lifetime << true;
    }
    void removedGroupsRefuseTheirIds()
    {
        QFETCH(qint64, noted);
        QFETCH(qint64, removed);
        QFETCH(bool, sameSender);
        QFETCH(qint64, issued);
        QFETCH(qint64, asked);
        QFETCH(bool, refused);

        RemovedGroups removedGroups;
        removedGroups.reset(lifetime);
        removedGroups.note(keyOf('\x01'), noted, removed);
        QCOMPARE(removedGroups.refuses(keyOf(sameSender ? '\x01' : '\x02'), issued, asked), refused);
    }

    void removedGroupsStayBounded()
    {
        RemovedGroups removedGroups;
        removedGroups.reset(lifetime);
        // Spreads n over the first three bytes, high byte first, so each n gets a key of its own:
        // 300 becomes 0, 1, 44.
        const auto key = [](int n) {
            QByteArray bytes = keyOf('\0');
            bytes[0] = char(n >> 16);
            bytes[1] = char(n >> 8);
            bytes[2] = char(n);
            return bytes;
        };
        // More removals within an id's life than are kept: the oldest go, and
        // every id issued up to theirs is refused instead.
        const int removals = RemovedGroups::capacity + 100;
        // Group n is issued and removed at time n, so the 100 dropped entries are those of times 0
        // to 99.
        for (int n = 0; n < removals; ++n)
            removedGroups.note(key(n), n, n);
        QCOMPARE(removedGroups.size(), RemovedGroups::capacity);
        QVERIFY(removedGroups.refuses(key(0), 0, removals));
        // This sender was never noted. It is refused because 99 is the issue time of the newest
        // dropped entry; the same key with a later ID passes in the next check.
        QVERIFY(removedGroups.refuses(key(removals + 1), 99, removals));
        QVERIFY(!removedGroups.refuses(key(removals + 1), removals, removals));
        // Far above 99, so this refusal comes from the sender's own entry, the last one noted.
        QVERIFY(removedGroups.refuses(key(removals - 1), removals - 1, removals));

        // Once their ids are stale, all go.
        QVERIFY(!removedGroups.refuses(key(removals - 1), removals, removals + lifetime));
        // The call above did the clearing: at removals + lifetime even the last entry, removed at
        // removals - 1, is one microsecond too old.
        QCOMPARE(removedGroups.size(), 0);
    }
};

QTEST_GUILESS_MAIN(TestGroupCookie)
#include "tst_group_cookie.moc"
