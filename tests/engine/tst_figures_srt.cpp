// The figures of a real SRT stream: srt-live-transmit as caller and as
// listener, our bridge carrying the caller over two SRTLA links to the
// engine.
#include "engine_harness.h"
#include "stats_document.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>
#include <QTimer>

#include <memory>

namespace {

const QByteArray streamId = "#!::r=live/Bühne,m=publish";

std::unique_ptr<QProcess> spawn(const QString &program, const QStringList &arguments)
{
    auto process = std::make_unique<QProcess>();
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process->start(program, arguments);
    return process->waitForStarted(5000) ? std::move(process) : nullptr;
}

void stop(std::unique_ptr<QProcess> &process)
{
    if (!process)
        return;
    process->terminate();
    if (!process->waitForFinished(3000))
        process->kill();
    process->waitForFinished(3000);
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

        SrtlaEngine engine;
        const quint16 srtlaPort = freeUdpPort();
        const quint16 listenerPort = freeUdpPort();
        const quint16 bridgePort = freeUdpPort();
        QVERIFY(engine.start(srtlaPort, QHostAddress::LocalHost, listenerPort));

        std::unique_ptr<QProcess> listener = spawn(
            transmit, {"-q", QStringLiteral("srt://127.0.0.1:%1?mode=listener&latency=300").arg(listenerPort), "file://con"});
        std::unique_ptr<QProcess> bridge
            = spawn(QStringLiteral(TAVIREL_BRIDGE_PROGRAM),
                    {"--srt-port", QString::number(bridgePort), "--receiver", QStringLiteral("127.0.0.1:%1").arg(srtlaPort),
                     "--links", "127.0.0.2,127.0.0.3"});
        const QString callerUrl = QStringLiteral("srt://127.0.0.1:%1?latency=300&streamid=%2")
                                      .arg(bridgePort)
                                      .arg(QString::fromLatin1(QUrl::toPercentEncoding(QString::fromUtf8(streamId))));
        std::unique_ptr<QProcess> caller = spawn(transmit, {"-q", "-chunk", "1316", "file://con", callerUrl});
        QVERIFY(listener && bridge && caller);
        auto cleanup = qScopeGuard([&] {
            stop(caller);
            stop(bridge);
            stop(listener);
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
        // The stream id from the caller's handshake; the round-trip time
        // from the listener's full ACKs; the rate after a statistics tick.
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
        QVERIFY2(g->bitsPerSecond > 1000000 && g->bitsPerSecond < 4000000, qPrintable(QString::number(g->bitsPerSecond)));
        // The bridge takes turns over its links.
        QVERIFY2(qAbs(g->links.at(0).share - 0.5) < 0.1, qPrintable(QString::number(g->links.at(0).share)));
        QVERIFY(g->listenerAck->rttUs > 0 && g->listenerAck->rttUs < 200000);
        QVERIFY(g->listenerAck->packetsPerSecond > 100);
        QCOMPARE(g->lostPackets, 0u);

        const QJsonObject publishers = QJsonDocument::fromJson(stats::document(engine, QStringLiteral("feed")))
                                           .object()
                                           .value(QStringLiteral("publishers"))
                                           .toObject();
        QCOMPARE(publishers.keys(), (QStringList{QString::fromUtf8(streamId), "feed"})); // sorted
        const QJsonObject feedObject = publishers.value(QStringLiteral("feed")).toObject();
        QVERIFY(feedObject.value(QStringLiteral("bitrate")).toInteger() > 1000);
        QVERIFY(feedObject.value(QStringLiteral("rtt")).toDouble() > 0.0);
        // The listener holds its latency's worth of stream, 300 ms.
        const qint64 bufferMs = feedObject.value(QStringLiteral("msRcvBuf")).toInteger();
        QVERIFY2(bufferMs > 150 && bufferMs < 600, qPrintable(QString::number(bufferMs)));

        // 300 ms of the stream lost on every link: the listener's NAKs
        // report the gap, and keep reporting it until it is filled; each
        // number counts once.
        bridge->write("dark\n");
        QTest::qWait(300);
        bridge->write("light\n");
        QVERIFY(SrtlaSender::waitFor([&] { return group() && group()->lostPackets > 0; }, 5000));
        QTest::qWait(1500);
        const quint64 lost = group()->lostPackets;
        QVERIFY2(lost >= 20 && lost <= 90, qPrintable(QString::number(lost))); // about 60 sent in the dark
        QTest::qWait(1000);
        QCOMPARE(group()->lostPackets, lost);
    }
};

QTEST_GUILESS_MAIN(TestFiguresSrt)
#include "tst_figures_srt.moc"
