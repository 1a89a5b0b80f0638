// The figures of a real SRT stream: srt-live-transmit as caller and as
// listener, our bridge carrying the caller over two SRTLA links to the
// engine. The listener's own statistics tell what the figures must say.
#include "child_process.h"
#include "engine_harness.h"
#include "stats_document.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <memory>

namespace {

const QByteArray streamId = "#!::r=live/Bühne,m=publish";

// The listener's latest statistics record ("recv" and "link" members), or
// an empty object.
QJsonObject latestRecord(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QList<QByteArray> lines = file.readAll().split('\n');
    for (auto line = lines.crbegin(); line != lines.crend(); ++line) {
        const QJsonObject record = QJsonDocument::fromJson(*line).object();
        if (record.contains(QStringLiteral("recv")))
            return record;
    }
    return {};
}

qint64 received(const QJsonObject &record, const char *member)
{
    return record.value(QStringLiteral("recv")).toObject().value(QLatin1String(member)).toInteger(-1);
}

} // namespace

class TestFiguresSrt : public QObject
{
    Q_OBJECT

private slots:
    void aRealStreamsFigures()
    {
        const QString transmit = QStandardPaths::findExecutable(QStringLiteral("srt-live-transmit"));
        if (transmit.isEmpty())
            QSKIP("srt-live-transmit is missing");
        QTemporaryDir scratch;
        QVERIFY(scratch.isValid());
        const QString statsPath = scratch.filePath(QStringLiteral("listener.json"));

        SrtlaEngine engine;
        const quint16 srtlaPort = freeUdpPort();
        const quint16 listenerPort = freeUdpPort();
        const quint16 bridgePort = freeUdpPort();
        QVERIFY(engine.start(srtlaPort, QHostAddress::LocalHost, listenerPort));

        // A statistics record every 50 packets, counted since the start.
        std::unique_ptr<QProcess> listener
            = spawnChild(transmit, {"-q", "-s", "50", "-pf", "json", "-f", "-statsout", statsPath,
                                    QStringLiteral("srt://127.0.0.1:%1?mode=listener&latency=300").arg(listenerPort),
                                    "file://con"});
        std::unique_ptr<QProcess> bridge = spawnChild(
            QStringLiteral(TAVIREL_BRIDGE_PROGRAM),
            {"--srt-port", QString::number(bridgePort), "--receiver", QStringLiteral("127.0.0.1:%1").arg(srtlaPort),
             "--links", "127.0.0.2,127.0.0.3"});
        const QString callerUrl = QStringLiteral("srt://127.0.0.1:%1?latency=300&streamid=%2")
                                      .arg(bridgePort)
                                      .arg(QString::fromLatin1(QUrl::toPercentEncoding(QString::fromUtf8(streamId))));
        std::unique_ptr<QProcess> caller = spawnChild(transmit, {"-q", "-chunk", "1316", "file://con", callerUrl});
        QVERIFY(listener && bridge && caller);
        auto cleanup = qScopeGuard([&] {
            stopChild(caller);
            stopChild(bridge);
            stopChild(listener);
        });

        // Two packets' worth every 10 ms: about 2.1 Mbit/s.
        QTimer feed;
        const QByteArray chunk(2 * 1316, '\x47');
        connect(&feed, &QTimer::timeout, [&] { caller->write(chunk); });
        feed.start(10);

        const auto group = [&]() -> std::optional<GroupFigures> {
            const QList<GroupFigures> all = engine.figures();
            return all.size() == 1 ? std::optional(all.first()) : std::nullopt;
        };
        QVERIFY(SrtlaSender::waitFor(
            [&] {
                const auto g = group();
                return g && g->listenerAck && g->bitsPerSecond > 0 && g->links.size() == 2
                       && g->links.at(1).bitsPerSecond > 0;
            },
            10000));
        QTest::qWait(2100);
        std::optional<GroupFigures> g = group();
        QVERIFY(g);
        QCOMPARE(g->streamId, QString::fromUtf8(streamId));
        QVERIFY(g->feedsListener);
        QVERIFY2(g->bitsPerSecond > 500000 && g->bitsPerSecond < 4000000, qPrintable(QString::number(g->bitsPerSecond)));
        // The bridge takes turns over its links.
        QVERIFY2(qAbs(g->links.at(0).share - 0.5) < 0.1, qPrintable(QString::number(g->links.at(0).share)));
        QVERIFY(g->listenerAck->rttUs > 0 && g->listenerAck->rttUs < 200000);
        QCOMPARE(g->lostPackets, 0u);

        const QJsonObject publishers = QJsonDocument::fromJson(stats::document(engine, QStringLiteral("feed")))
                                           .object()
                                           .value(QStringLiteral("publishers"))
                                           .toObject();
        QCOMPARE(publishers.keys(), (QStringList{QString::fromUtf8(streamId), "feed"})); // sorted
        const QJsonObject published = publishers.value(QStringLiteral("feed")).toObject();
        QVERIFY(published.value(QStringLiteral("bitrate")).toInteger() > 1000);
        QVERIFY(published.value(QStringLiteral("rtt")).toDouble() > 0.0);
        // The listener holds its latency's worth of stream, as it says itself.
        const qint64 bufferMs = published.value(QStringLiteral("msRcvBuf")).toInteger();
        const qint64 listenerBufferMs = received(latestRecord(statsPath), "msBuf");
        QVERIFY2(listenerBufferMs > 100 && qAbs(bufferMs - listenerBufferMs) < 100,
                 qPrintable(QStringLiteral("%1 ms, the listener says %2").arg(bufferMs).arg(listenerBufferMs)));

        // Losses and drops as the listener counts them: they settle once the
        // stream has recovered, and each of ours is counted once.
        const auto agreeWithTheListener = [&](const char *step) {
            QString told;
            const bool agree = SrtlaSender::waitFor(
                [&] {
                    const QJsonObject record = latestRecord(statsPath);
                    const auto now = group();
                    if (!now)
                        return false;
                    told = QStringLiteral("%1: lost %2, dropped %3; the listener says %4 and %5")
                               .arg(QLatin1String(step))
                               .arg(now->lostPackets)
                               .arg(now->droppedPackets)
                               .arg(received(record, "packetsLost"))
                               .arg(received(record, "packetsDropped"));
                    return qint64(now->lostPackets) == received(record, "packetsLost")
                           && qint64(now->droppedPackets) == received(record, "packetsDropped");
                },
                4000);
            qInfo().noquote() << told;
            return agree;
        };
        // 300 ms dark on every link: all of it sent again in time.
        bridge->write("dark\n");
        QTest::qWait(300);
        bridge->write("light\n");
        QVERIFY(SrtlaSender::waitFor([&] { return group() && group()->lostPackets > 0; }, 5000));
        QTest::qWait(1000);
        QVERIFY(agreeWithTheListener("300 ms dark"));
        QCOMPARE(group()->droppedPackets, 0u);

        // 2.5 s dark: more than the caller keeps to send again, and what
        // it gave up the listener plays on without.
        bridge->write("dark\n");
        QTest::qWait(2500);
        bridge->write("light\n");
        QVERIFY(SrtlaSender::waitFor([&] { return group() && group()->droppedPackets > 0; }, 5000));
        QTest::qWait(1000);
        QVERIFY(agreeWithTheListener("2.5 s dark"));
    }
};

QTEST_GUILESS_MAIN(TestFiguresSrt)
#include "tst_figures_srt.moc"
