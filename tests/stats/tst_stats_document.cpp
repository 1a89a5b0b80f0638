#include "engine_harness.h"
#include "stats_document.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTest>

namespace {

// A group as the engine might report it, every figure odd enough that a
// division done in floating point would show in the text.
GroupFigures sampleGroup()
{
    GroupFigures group;
    group.shortId = QStringLiteral("0123456789ab");
    group.streamId = QStringLiteral("live/feed");
    group.feedsListener = true;
    group.bitsPerSecond = 4795200; // 450 packets of 1332 bytes a second
    group.packets = 5001;
    group.bytes = 6000123;
    group.uptimeMs = 61999;
    group.srtIdleMs = 3;
    group.listenerAck = srt::FullAck{100, 25500, 3250, 7100, 450, 9000, 600000};
    group.largestAvailableBuffer = 8000;
    group.lostPackets = 17;
    group.droppedPackets = 3;
    group.dataPackets = 4000;
    group.dataBytes = 4000ull * 1316;
    LinkFigures link;
    link.number = 2;
    link.bitsPerSecond = 999999;
    link.packets = 1ull << 60;
    link.bytes = 4001;
    link.share = 0.625;
    link.idleMs = 1234;
    link.ageMs = 59999;
    link.rttMs = 42.5;
    group.links = {link};
    return group;
}

// The member's value as written, when the text has it once.
QString writtenValue(const QByteArray &json, const QString &member)
{
    const QRegularExpression pattern(QStringLiteral("\"%1\":([^,{}\\[\\]]*)").arg(QRegularExpression::escape(member)));
    QRegularExpressionMatchIterator matches = pattern.globalMatch(QString::fromUtf8(json));
    if (!matches.hasNext())
        return QStringLiteral("(missing)");
    const QString value = matches.next().captured(1);
    return matches.hasNext() ? QStringLiteral("(twice)") : value;
}

QJsonObject publishers(const QByteArray &document)
{
    const QJsonObject root = QJsonDocument::fromJson(document).object();
    if (root.value(QStringLiteral("status")) != QStringLiteral("ok") || root.size() != 2)
        return {{QStringLiteral("bad document"), QString::fromUtf8(document)}};
    return root.value(QStringLiteral("publishers")).toObject();
}

// Which group each key names, by its short id.
QMap<QString, QString> groupsByKey(const QByteArray &document)
{
    QMap<QString, QString> out;
    const QJsonObject all = publishers(document);
    for (auto i = all.begin(); i != all.end(); ++i)
        out.insert(i.key(), i.value().toObject().value(QStringLiteral("group")).toString());
    return out;
}

// The sender's caller is let in, names its stream in a conclusion
// handshake, then feeds it.
void dialAndFeed(EngineHarness &h, SrtlaSender &sender, const QByteArray &streamId)
{
    const quint16 groupPort = h.admit(sender);
    QVERIFY(groupPort != 0);
    const qsizetype before = h.listener.received().size();
    if (!streamId.isEmpty())
        sender.send(0, srtHandshake(srt::HandshakeType::Conclusion, srtStreamIdExtension(streamId)));
    sender.send(0, srtData(1));
    QVERIFY(SrtlaSender::waitFor(
        [&] { return h.listener.received().size() == before + (streamId.isEmpty() ? 1 : 2); }, 2000));
    // Taken by the listener, which answers it.
    const qsizetype answered = sender.received(0).size();
    h.listener.sendTo(srtToCaller(srt::ControlType::Keepalive), groupPort);
    QVERIFY(SrtlaSender::waitFor([&] { return sender.received(0).size() > answered; }, 2000));
    QTest::qWait(5); // the next one answered is later by the engine's clock
}

// A group's figures as a table row gives them.
struct Fed
{
    QString shortId;
    quint16 listenerPort = 0;
    bool holds = false;
    bool feeds = false;
    QString streamId;
    qint64 listenerIdleMs = -1;
};

QList<GroupFigures> figuresOf(const QList<Fed> &groups)
{
    QList<GroupFigures> out;
    for (const Fed &fed : groups) {
        GroupFigures figures = sampleGroup();
        figures.shortId = fed.shortId;
        figures.listenerPort = fed.listenerPort;
        figures.listenerHolds = fed.holds;
        figures.feedsListener = fed.feeds;
        figures.streamId = fed.streamId;
        figures.listenerIdleMs = fed.listenerIdleMs;
        out.append(figures);
    }
    return out;
}

// With cameras every caller goes through the engine's route: it answers the
// induction itself, and once the conclusion named the stream, asks
// `listener` (the camera's, or the engine's own) for its cookie and hands
// it the conclusion. Returns the port of the group's socket, 0 if anything
// got lost.
quint16 dialRouted(SrtlaSender &sender, UdpPeer &listener, const QByteArray &streamId)
{
    sender.send(0, srtHandshake(srt::HandshakeType::Induction));
    if (!SrtlaSender::waitFor([&] { return !sender.received(0).isEmpty(); }, 2000))
        return 0;
    const QByteArray routeAnswer = sender.received(0).constLast();
    sender.takeReceived(0, routeAnswer);

    const qsizetype before = listener.received().size();
    const QByteArray named = streamId.isEmpty() ? QByteArray() : srtStreamIdExtension(streamId);
    sender.send(0, srt::withHandshakeCookie(srtHandshake(srt::HandshakeType::Conclusion, named),
                                            srt::readHandshakeCookie(routeAnswer).value_or(0)));
    if (!SrtlaSender::waitFor([&] { return listener.received().size() > before; }, 2000))
        return 0;
    const quint16 groupPort = listener.received().at(before).port;
    constexpr quint32 listenerCookie = 0x5eed0001;
    listener.sendTo(srt::withHandshakeCookie(srtListenerHandshake(srt::HandshakeType::Induction), listenerCookie),
                    groupPort);
    if (!SrtlaSender::waitFor([&] { return listener.received().size() > before + 1; }, 2000))
        return 0;
    return srt::readHandshakeCookie(listener.received().at(before + 1).payload) == listenerCookie ? groupPort : 0;
}

// The listener takes the routed caller, which feeds it, and answers it.
void takeRouted(SrtlaSender &sender, UdpPeer &listener, quint16 groupPort)
{
    const QByteArray answer = srtListenerHandshake(srt::HandshakeType::Conclusion);
    listener.sendTo(answer, groupPort);
    QVERIFY(SrtlaSender::waitFor([&] { return sender.received(0).contains(answer); }, 2000));
    const qsizetype before = listener.received().size();
    sender.send(0, srtData(1));
    QVERIFY(SrtlaSender::waitFor([&] { return listener.received().size() > before; }, 2000));
    const qsizetype answered = sender.received(0).size();
    listener.sendTo(srtToCaller(srt::ControlType::Keepalive), groupPort);
    QVERIFY(SrtlaSender::waitFor([&] { return sender.received(0).size() > answered; }, 2000));
    QTest::qWait(5); // the next one answered is later by the engine's clock
}

} // namespace

Q_DECLARE_METATYPE(Fed)

class TestStatsDocument : public QObject
{
    Q_OBJECT

private slots:
    // Readers parse with strict types: an integer member written as 1.0,
    // or missing, makes the whole source read as offline.
    void writesEveryMemberWithItsType_data()
    {
        QTest::addColumn<bool>("ofLink");
        QTest::addColumn<QString>("member");
        QTest::addColumn<QString>("written");
        QTest::newRow("bitrate, kbit/s") << false << "bitrate" << "4795";
        QTest::newRow("rtt, ms") << false << "rtt" << "25.5";
        QTest::newRow("rttVar, ms") << false << "rttVar" << "3.25";
        QTest::newRow("uptime, s") << false << "uptime" << "61";
        QTest::newRow("mbpsRecvRate") << false << "mbpsRecvRate" << "4.7952";
        QTest::newRow("mbpsBandwidth, 1332-byte packets") << false << "mbpsBandwidth" << "95.904";
        QTest::newRow("msRcvBuf, 900 packets held at 450/s") << false << "msRcvBuf" << "2000";
        QTest::newRow("pktRcvLoss") << false << "pktRcvLoss" << "17";
        QTest::newRow("bytesRcvLoss") << false << "bytesRcvLoss" << "22372";
        QTest::newRow("pktRcvDrop") << false << "pktRcvDrop" << "3";
        QTest::newRow("bytesRcvDrop") << false << "bytesRcvDrop" << "3948";
        QTest::newRow("dropped_pkts") << false << "dropped_pkts" << "3";
        QTest::newRow("group") << false << "group" << "\"0123456789ab\"";
        QTest::newRow("link's number") << true << "link" << "2";
        QTest::newRow("link's packets beyond 2^53") << true << "packets" << "1152921504606846976";
        QTest::newRow("link's bytes") << true << "bytes" << "4001";
        QTest::newRow("link's share") << true << "share" << "0.625";
        QTest::newRow("link's idle time, s") << true << "idle" << "1.234";
        QTest::newRow("link's age, s") << true << "age" << "59";
        QTest::newRow("link's round trip, ms") << true << "rtt" << "42.5";
    }
    void writesEveryMemberWithItsType()
    {
        QFETCH(bool, ofLink);
        QFETCH(QString, member);
        QFETCH(QString, written);
        QJsonObject object = stats::publisher(sampleGroup());
        const QJsonArray links = object.take(QStringLiteral("links")).toArray();
        QCOMPARE(links.size(), 1);
        if (ofLink)
            object = links.first().toObject();
        QCOMPARE(writtenValue(QJsonDocument(object).toJson(QJsonDocument::Compact), member), written);
    }

    // Before the listener's first full ACK its figures are 0, the members
    // all there and of the same types.
    void listenerFiguresBeforeTheFirstAck()
    {
        GroupFigures group = sampleGroup();
        group.listenerAck.reset();
        group.dataPackets = 0;
        QJsonObject object = stats::publisher(group);
        QVERIFY(object.value(QStringLiteral("links")).isArray());
        object.remove(QStringLiteral("links"));
        const QByteArray json = QJsonDocument(object).toJson(QJsonDocument::Compact);
        for (const char *member : {"rtt", "rttVar", "mbpsBandwidth", "msRcvBuf"})
            QCOMPARE(writtenValue(json, QLatin1String(member)), QStringLiteral("0"));
        QCOMPARE(writtenValue(json, QStringLiteral("bytesRcvLoss")), QStringLiteral("22372"));
        QCOMPARE(stats::publisher(group).keys(), stats::publisher(sampleGroup()).keys());
    }

    void noSenderNoPublisher()
    {
        EngineHarness h;
        const QByteArray empty = R"({"publishers":{},"status":"ok"})";
        QCOMPARE(stats::document(h.engine, QStringLiteral("feed")), empty);
        QVERIFY(h.start());
        QCOMPARE(stats::document(h.engine, QStringLiteral("feed")), empty);
        // Registered, but no stream yet.
        auto sender = h.connectedSender(2);
        QVERIFY(sender);
        sender->sendKeepalive(0);
        QVERIFY(SrtlaSender::waitFor([&] { return !sender->received(0).isEmpty(); }, 2000));
        QCOMPARE(stats::document(h.engine, QStringLiteral("feed")), empty);
        dialAndFeed(h, *sender, {});
        QCOMPARE(stats::document(h.engine, QString()), empty);
        QCOMPARE(groupsByKey(stats::document(h.engine, QStringLiteral("feed"))).keys(), QStringList{"feed"});
        h.engine.stop();
        QCOMPARE(stats::document(h.engine, QStringLiteral("feed")), empty);
    }

    // Under the dock's stream id the group feeding the listener; under its
    // own stream id each group that named one, the latest fed first.
    void keysNameTheRightGroups()
    {
        EngineHarness h;
        QVERIFY(h.start());
        auto a = h.connectedSender(1);
        auto b = h.connectedSender(1);
        auto c = h.connectedSender(1);
        QVERIFY(a && b && c);
        const QString A = shortId(a->groupId()), B = shortId(b->groupId()), C = shortId(c->groupId());
        using Keys = QMap<QString, QString>;

        dialAndFeed(h, *a, "live/a");
        QCOMPARE(groupsByKey(stats::document(h.engine, "feed")), (Keys{{"feed", A}, {"live/a", A}}));
        QCOMPARE(groupsByKey(stats::document(h.engine, "live/a")), (Keys{{"live/a", A}}));
        QCOMPARE(groupsByKey(stats::document(h.engine, "")), (Keys{{"live/a", A}}));
        const QJsonObject both = publishers(stats::document(h.engine, "feed"));
        QCOMPARE(both.value("feed"), both.value("live/a"));

        dialAndFeed(h, *b, {});
        QCOMPARE(groupsByKey(stats::document(h.engine, "feed")), (Keys{{"feed", B}, {"live/a", A}}));
        dialAndFeed(h, *c, "live/a");
        QCOMPARE(groupsByKey(stats::document(h.engine, "feed")), (Keys{{"feed", C}, {"live/a", C}}));
        dialAndFeed(h, *a, {});
        QCOMPARE(groupsByKey(stats::document(h.engine, "feed")), (Keys{{"feed", A}, {"live/a", A}}));
        // A caller's stream id that is the dock's own names the feeding group.
        dialAndFeed(h, *b, "feed");
        QCOMPARE(groupsByKey(stats::document(h.engine, "feed")), (Keys{{"feed", B}, {"live/a", A}}));

        // A stream named and fed that the listener never took is a
        // stranger's, under any name.
        auto stranger = h.connectedSender(1);
        QVERIFY(stranger);
        const auto strangerFed = [&] {
            for (const GroupFigures &figures : h.engine.figures()) {
                if (figures.shortId == shortId(stranger->groupId()))
                    return figures.dataPackets;
            }
            return quint64(0);
        };
        for (const QByteArray &name : {QByteArray("live/a"), QByteArray("feed"), QByteArray("live/x")}) {
            const qsizetype before = h.listener.received().size();
            const quint64 fed = strangerFed();
            stranger->send(0, srtHandshake(srt::HandshakeType::Conclusion, srtStreamIdExtension(name)));
            stranger->send(0, srtData(7));
            QVERIFY(SrtlaSender::waitFor(
                [&] { return h.listener.received().size() == before + 1 && strangerFed() == fed + 1; }, 2000));
            QCOMPARE(groupsByKey(stats::document(h.engine, "feed")), (Keys{{"feed", B}, {"live/a", A}}));
        }
    }

    // Each listener's latest group under its key: the dock's stream id for
    // the engine's own, each camera's stream id for the camera's listener.
    // A camera's id is its listener's alone.
    void keysByListener_data()
    {
        using Keys = QMap<QString, QString>;
        using Cameras = QHash<QString, quint16>;
        QTest::addColumn<QList<Fed>>("groups");
        QTest::addColumn<QString>("feedKey");
        QTest::addColumn<Cameras>("cameras");
        QTest::addColumn<Keys>("expected");
        const Cameras cam2{{"cam2", 5004}};
        const Cameras cam2cam3{{"cam2", 5004}, {"cam3", 5006}};
        QTest::newRow("no cameras: the dock's and a named stream, as ever")
            << QList<Fed>{{"aaaaaaaaaaaa", 0, true, true, "live/a", 10}, {"bbbbbbbbbbbb", 0, true, false, "b", 20}}
            << "live" << Cameras{} << Keys{{"live", "aaaaaaaaaaaa"}, {"live/a", "aaaaaaaaaaaa"}, {"b", "bbbbbbbbbbbb"}};
        QTest::newRow("the dock's publisher and a camera's")
            << QList<Fed>{{"aaaaaaaaaaaa", 0, true, true, "", 10}, {"cccccccccccc", 5004, true, true, "cam2", 30}}
            << "live" << cam2 << Keys{{"live", "aaaaaaaaaaaa"}, {"cam2", "cccccccccccc"}};
        QTest::newRow("two cameras and the dock's")
            << QList<Fed>{{"aaaaaaaaaaaa", 0, true, true, "", 10},
                          {"cccccccccccc", 5004, true, true, "cam2", 30},
                          {"dddddddddddd", 5006, true, true, "cam3", 40}}
            << "live" << cam2cam3
            << Keys{{"live", "aaaaaaaaaaaa"}, {"cam2", "cccccccccccc"}, {"cam3", "dddddddddddd"}};
        QTest::newRow("a camera whose caller is not through yet")
            << QList<Fed>{{"aaaaaaaaaaaa", 0, true, true, "", 10}, {"cccccccccccc", 5004, false, false, "cam2", -1}}
            << "live" << cam2 << Keys{{"live", "aaaaaaaaaaaa"}};
        QTest::newRow("a camera's listener answered the later of two")
            << QList<Fed>{{"cccccccccccc", 5004, true, false, "cam2", 900}, {"eeeeeeeeeeee", 5004, true, true, "cam2", 5}}
            << "live" << cam2 << Keys{{"cam2", "eeeeeeeeeeee"}};
        QTest::newRow("a camera's id named at the dock's listener")
            << QList<Fed>{{"aaaaaaaaaaaa", 0, true, true, "cam2", 10}} << "live" << cam2
            << Keys{{"live", "aaaaaaaaaaaa"}};
        QTest::newRow("no key of the dock's: the cameras still")
            << QList<Fed>{{"aaaaaaaaaaaa", 0, true, true, "", 10}, {"cccccccccccc", 5004, true, true, "cam2", 30}}
            << "" << cam2 << Keys{{"cam2", "cccccccccccc"}};
        QTest::newRow("a camera named like the dock's key is the dock's")
            << QList<Fed>{{"aaaaaaaaaaaa", 0, true, true, "", 10}, {"cccccccccccc", 5004, true, true, "live", 30}}
            << "live" << Cameras{{"live", 5004}} << Keys{{"live", "aaaaaaaaaaaa"}};
    }
    void keysByListener()
    {
        using Keys = QMap<QString, QString>;
        using Cameras = QHash<QString, quint16>;
        QFETCH(QList<Fed>, groups);
        QFETCH(QString, feedKey);
        QFETCH(Cameras, cameras);
        QFETCH(Keys, expected);
        QCOMPARE(groupsByKey(stats::document(figuresOf(groups), feedKey, cameras)), expected);
        // Each publisher's object is the one its group alone gives.
        const QJsonObject all = publishers(stats::document(figuresOf(groups), feedKey, cameras));
        for (auto i = all.begin(); i != all.end(); ++i)
            QCOMPARE(i.value().toObject().keys(), stats::publisher(sampleGroup()).keys());
    }

    // A user with no cameras gets the document of a receiver that has never
    // heard of them, to the byte: what the engine's figures give without
    // cameras is what they give with cameras none of the groups feed.
    void withoutCamerasTheDocumentAsBefore()
    {
        const QList<GroupFigures> groups = figuresOf(
            {{"aaaaaaaaaaaa", 0, true, true, "live/a", 10}, {"bbbbbbbbbbbb", 0, true, false, "b", 20}});
        GroupFigures one = groups.first();
        one.streamId.clear();
        const QByteArray expected = "{\"publishers\":{\"live\":"
            + QJsonDocument(stats::publisher(one)).toJson(QJsonDocument::Compact) + "},\"status\":\"ok\"}";
        QCOMPARE(stats::document({one}, "live", {}), expected);
        QCOMPARE(stats::document(groups, "live", {}), stats::document(groups, "live", {{"cam9", 5099}}));
    }

    // The figures say which listener a group feeds, and each listener's
    // latest group is marked: a camera's caller through the engine's route.
    void cameraStreamThroughTheEngine()
    {
        EngineHarness h;
        UdpPeer camera;
        h.engine.setCameraPorts({{QStringLiteral("cam2"), camera.port()}});
        QVERIFY(h.start());
        auto a = h.connectedSender(1);
        auto c = h.connectedSender(1);
        QVERIFY(a && c);
        using Keys = QMap<QString, QString>;
        const QString A = shortId(a->groupId()), C = shortId(c->groupId());

        const quint16 aPort = dialRouted(*a, h.listener, {});
        QVERIFY(aPort != 0);
        takeRouted(*a, h.listener, aPort);
        const quint16 cPort = dialRouted(*c, camera, "cam2");
        QVERIFY(cPort != 0);
        QCOMPARE(groupsByKey(stats::document(h.engine, "live")), (Keys{{"live", A}}));
        takeRouted(*c, camera, cPort);
        QCOMPARE(groupsByKey(stats::document(h.engine, "live")), (Keys{{"live", A}, {"cam2", C}}));
        for (const GroupFigures &figures : h.engine.figures()) {
            QCOMPARE(figures.listenerPort, figures.shortId == C ? camera.port() : quint16(0));
            QVERIFY(figures.feedsListener);
        }
    }

    // The page is for tools on this machine, yet tells nothing a stranger
    // could register or join with, nor where the phone's links are.
    void tellsNothingToJoinWith()
    {
        EngineHarness h;
        QVERIFY(h.start());
        auto sender = h.connectedSender(2);
        QVERIFY(sender);
        dialAndFeed(h, *sender, "live/a");
        sender->send(1, srtData(2));
        QVERIFY(SrtlaSender::waitFor([&] { return h.listener.received().size() == 3; }, 2000));
        const QByteArray document = stats::document(h.engine, "feed");
        QCOMPARE(publishers(document).size(), 2);
        QVERIFY(document.contains(sender->groupId().left(6).toHex()));
        QVERIFY(!document.contains(sender->groupId().left(7).toHex()));
        QVERIFY(!document.contains(sender->groupId().mid(128, 6).toHex()));
        for (int link = 0; link < 2; ++link) {
            QVERIFY(!document.contains(sender->localAddress(link).toString().toLatin1()));
            QVERIFY(!document.contains(QByteArray::number(sender->localPort(link))));
        }
    }
};

QTEST_GUILESS_MAIN(TestStatsDocument)
#include "tst_stats_document.moc"
