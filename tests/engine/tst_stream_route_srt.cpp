// Real SRT callers put through to real listeners by their stream id: ffmpeg
// callers dial a relay on loopback that runs one SrtStreamRoute per caller,
// and two ffmpeg listeners, one per camera, each get the stream that names
// them. Each caller sends a picture of its own size, so the files tell whose
// stream a listener got. The waits run the event loop (QTest::qWaitFor would
// leave the relay 10 ms between turns).
#include "child_process.h"
#include "engine_harness.h"
#include "srt_stream_route.h"
#include "srtla_packets.h"

#include <QElapsedTimer>
#include <QFile>
#include <QNetworkDatagram>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUdpSocket>

#include <memory>
#include <vector>

namespace {

using To = SrtStreamRoute::Action::To;

constexpr int clipSeconds = 5;
constexpr int framesPerSecond = 25;
// 200 ms, in microseconds as ffmpeg counts it: short, so that little of a
// stream is still in flight when its caller hangs up.
const QString srtOptions = QStringLiteral("latency=200000&pkt_size=1316");
const QString passphrase = QStringLiteral("a passphrase of the test");

// Stands where the engine will: one route per caller, the caller's side on
// one socket, and a socket of its own towards the listeners for each caller.
class RouteRelay : public QObject
{
public:
    struct Leg
    {
        Leg(const QNetworkDatagram &from, const StreamPorts &ports)
            : address(from.senderAddress()), port(quint16(from.senderPort())), route(ports)
        {
        }

        QHostAddress address;
        quint16 port;
        SrtStreamRoute route;
        QUdpSocket back;
        // Microseconds since the relay started.
        qint64 firstInductionUs = -1;
        qint64 probeUs = -1;
        qint64 probeAnsweredUs = -1;
        qint64 firstDataUs = -1;
        QList<SrtStreamRoute::Event> events;
    };

    explicit RouteRelay(StreamPorts ports) : ports(std::move(ports))
    {
        front.bind(QHostAddress::LocalHost, 0);
        connect(&front, &QUdpSocket::readyRead, this, &RouteRelay::readCallers);
        connect(&ticker, &QTimer::timeout, this, [this] {
            for (const auto &leg : legs)
                act(*leg, leg->route.tick(nowUs() / 1000));
        });
        ticker.start(10);
        clock.start();
    }

    quint16 port() const { return front.localPort(); }
    qint64 nowUs() const { return clock.nsecsElapsed() / 1000; }
    const Leg *legTo(quint16 listenerPort) const
    {
        for (const auto &leg : legs) {
            if (leg->route.chosenPort() == listenerPort
                && leg->route.state() == SrtStreamRoute::State::Connected)
                return leg.get();
        }
        return nullptr;
    }

private:
    void readCallers()
    {
        while (front.hasPendingDatagrams()) {
            const QNetworkDatagram datagram = front.receiveDatagram();
            Leg &leg = legOf(datagram);
            const QByteArray bytes = datagram.data();
            const qint64 now = nowUs();
            if (leg.firstInductionUs < 0 && srt::readHandshakeType(bytes) == srt::HandshakeType::Induction)
                leg.firstInductionUs = now;
            const SrtStreamRoute::Action action = leg.route.fromCaller(bytes, now / 1000);
            quint32 sequence = 0;
            if (leg.firstDataUs < 0 && action.to == To::Listener && srtla::srtDataSequence(bytes, sequence))
                leg.firstDataUs = now;
            act(leg, action);
        }
    }

    void readListener(Leg &leg)
    {
        while (leg.back.hasPendingDatagrams()) {
            const QNetworkDatagram datagram = leg.back.receiveDatagram();
            const qint64 now = nowUs();
            const SrtStreamRoute::Action action
                = leg.route.fromListener(datagram.data(), quint16(datagram.senderPort()), now / 1000);
            // The route answers the probe's answer with the conclusion.
            if (leg.probeAnsweredUs < 0 && action.to == To::Listener)
                leg.probeAnsweredUs = now;
            act(leg, action);
        }
    }

    void act(Leg &leg, const SrtStreamRoute::Action &action)
    {
        if (action.event != SrtStreamRoute::Event::None)
            leg.events.append(action.event);
        if (action.to == To::Caller) {
            front.writeDatagram(action.datagram, leg.address, leg.port);
        } else if (action.to == To::Listener) {
            // The first thing the route sends a listener is its probe.
            if (leg.probeUs < 0)
                leg.probeUs = nowUs();
            leg.back.writeDatagram(action.datagram, QHostAddress::LocalHost, action.port);
        }
    }

    Leg &legOf(const QNetworkDatagram &datagram)
    {
        for (const auto &leg : legs) {
            if (leg->address == datagram.senderAddress() && leg->port == quint16(datagram.senderPort()))
                return *leg;
        }
        legs.push_back(std::make_unique<Leg>(datagram, ports));
        Leg *leg = legs.back().get();
        leg->back.bind(QHostAddress::LocalHost, 0);
        connect(&leg->back, &QUdpSocket::readyRead, this, [this, leg] { readListener(*leg); });
        return *leg;
    }

    StreamPorts ports;
    QUdpSocket front;
    QTimer ticker;
    QElapsedTimer clock;
    std::vector<std::unique_ptr<Leg>> legs;
};

// Whether something listens on UDP 127.0.0.1:port (Linux).
bool udpPortBound(quint16 port)
{
    QFile table(QStringLiteral("/proc/net/udp"));
    if (!table.open(QIODevice::ReadOnly))
        return false;
    const QByteArray local = "0100007F:" + QByteArray::number(port, 16).toUpper().rightJustified(4, '0') + ' ';
    return table.readAll().contains(local);
}

QString srtUrl(quint16 port, const QString &mode, const QString &streamId, bool secret)
{
    QString url = QStringLiteral("srt://127.0.0.1:%1?mode=%2&%3").arg(port).arg(mode, srtOptions);
    if (!streamId.isEmpty())
        url += QStringLiteral("&streamid=") + streamId;
    if (secret)
        url += QStringLiteral("&passphrase=") + QString::fromLatin1(QUrl::toPercentEncoding(passphrase));
    return url;
}

const QStringList quiet{"-nostdin", "-hide_banner", "-loglevel", "error"};

// The video's size and frame count of an MPEG-TS file, "WxH N", or empty.
QString probe(const QString &path)
{
    QProcess ffprobe;
    ffprobe.start(QStringLiteral("ffprobe"), {"-v", "error", "-select_streams", "v:0", "-count_packets",
                                              "-show_entries", "stream=width,height,nb_read_packets", "-of",
                                              "csv=p=0:s=x", path});
    if (!ffprobe.waitForFinished(30000) || ffprobe.exitCode() != 0)
        return {};
    // The stream, then the same stream again as part of its program.
    const QList<QByteArray> fields = ffprobe.readAllStandardOutput().trimmed().split('\n').first().split('x');
    if (fields.size() != 3)
        return {};
    return QStringLiteral("%1x%2 %3").arg(QString::fromLatin1(fields[0]), QString::fromLatin1(fields[1]),
                                          QString::fromLatin1(fields[2]));
}

} // namespace

class TestStreamRouteSrt : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("ffmpeg")).isEmpty()
            || QStandardPaths::findExecutable(QStringLiteral("ffprobe")).isEmpty())
            QSKIP("ffmpeg or ffprobe is missing");
        QVERIFY(scratch.isValid());
        // Each phone's picture, encoded once, as a phone would send it.
        for (const QString &size : {QStringLiteral("320x180"), QStringLiteral("480x270")}) {
            const QString pattern = QStringLiteral("testsrc2=size=%1:rate=%2").arg(size).arg(framesPerSecond);
            QProcess ffmpeg;
            ffmpeg.setProcessChannelMode(QProcess::ForwardedChannels);
            ffmpeg.start(QStringLiteral("ffmpeg"),
                         quiet + QStringList{"-y", "-f", "lavfi", "-i", pattern, "-t", QString::number(clipSeconds),
                                             "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g",
                                             QString::number(framesPerSecond), "-b:v", "1M", "-f", "mpegts",
                                             scratch.filePath(size + ".ts")});
            QVERIFY(ffmpeg.waitForFinished(60000) && ffmpeg.exitCode() == 0);
        }
    }

    void eachListenerGetsTheStreamNamingIt_data()
    {
        QTest::addColumn<bool>("secret");
        QTest::addColumn<bool>("oneProcess");
        QTest::addColumn<QString>("firstId");
        QTest::newRow("two listeners") << false << false << QString();
        QTest::newRow("two listeners, with a passphrase") << true << false << QString();
        // The second listener opens only once the first stream flows, as
        // OBS opens its sources, and in the same libsrt.
        QTest::newRow("one process, the first stream flowing") << false << true << QStringLiteral("live");
        QTest::newRow("one process, with a passphrase") << true << true << QStringLiteral("live");
    }
    void eachListenerGetsTheStreamNamingIt()
    {
        QFETCH(bool, secret);
        QFETCH(bool, oneProcess);
        QFETCH(QString, firstId);
        const quint16 firstPort = freeUdpPort();
        quint16 secondPort = freeUdpPort();
        while (secondPort == firstPort)
            secondPort = freeUdpPort();
        RouteRelay relay(StreamPorts{firstPort, {{QStringLiteral("cam2"), secondPort}}});
        const QString tag = QString::fromLatin1(QTest::currentDataTag());
        const QString firstFile = scratch.filePath(tag + QStringLiteral(" first.ts"));
        const QString secondFile = scratch.filePath(tag + QStringLiteral(" second.ts"));

        std::vector<std::unique_ptr<QProcess>> processes;
        auto cleanup = qScopeGuard([&] {
            for (auto &process : processes)
                stopChild(process);
        });
        const auto run = [&](const QStringList &arguments) {
            processes.push_back(spawnChild(QStringLiteral("ffmpeg"), quiet + arguments));
            return processes.back() != nullptr;
        };
        const auto listen = [&](quint16 port) {
            return QStringList{"-i", srtUrl(port, QStringLiteral("listener"), {}, secret)};
        };
        const auto save = [](int input, const QString &file) {
            return QStringList{"-map", QString::number(input), "-c", "copy", "-f", "mpegts", file};
        };
        const auto dial = [&](const QString &clip, const QString &streamId) {
            return run({"-re", "-i", scratch.filePath(clip), "-c", "copy", "-f", "mpegts",
                        srtUrl(relay.port(), QStringLiteral("caller"), streamId, secret)});
        };

        if (oneProcess) {
            QVERIFY(run(QStringList{"-y"} + listen(firstPort) + listen(secondPort) + save(0, firstFile)
                        + save(1, secondFile)));
        } else {
            QVERIFY(run(QStringList{"-y"} + listen(firstPort) + save(0, firstFile)));
            QVERIFY(run(QStringList{"-y"} + listen(secondPort) + save(0, secondFile)));
        }
        QVERIFY(SrtlaSender::waitFor([&] { return udpPortBound(firstPort); }, 5000));
        QVERIFY(dial(QStringLiteral("320x180.ts"), firstId));
        const auto flowing = [&](quint16 port) {
            return [&relay, port] { return relay.legTo(port) && relay.legTo(port)->firstDataUs >= 0; };
        };
        QVERIFY(SrtlaSender::waitFor(flowing(firstPort), 10000));
        QVERIFY(SrtlaSender::waitFor([&] { return udpPortBound(secondPort); }, 10000));
        QVERIFY(dial(QStringLiteral("480x270.ts"), QStringLiteral("cam2")));
        QVERIFY(SrtlaSender::waitFor(flowing(secondPort), 10000));
        for (const quint16 port : {firstPort, secondPort}) {
            const RouteRelay::Leg *leg = relay.legTo(port);
            qInfo().noquote() << QStringLiteral("to listener %1: first data %2 ms after the first induction, "
                                                "probe answered in %3 ms")
                                     .arg(port == firstPort ? 1 : 2)
                                     .arg(double(leg->firstDataUs - leg->firstInductionUs) / 1000, 0, 'f', 2)
                                     .arg(double(leg->probeAnsweredUs - leg->probeUs) / 1000, 0, 'f', 2);
            QCOMPARE(leg->events, QList<SrtStreamRoute::Event>{SrtStreamRoute::Event::Connected});
        }

        // Each listener ends when its caller hangs up at the end of its clip;
        // the relay carries the streams meanwhile.
        for (auto &process : processes)
            QVERIFY2(SrtlaSender::waitFor([&] { return process->state() == QProcess::NotRunning; },
                                          (clipSeconds + 15) * 1000),
                     qPrintable(process->arguments().join(' ')));
        processes.clear();
        // A clip's frames, less what was in flight as its caller hung up.
        const auto frames = [](const QString &probed) { return probed.section(QLatin1Char(' '), 1).toInt(); };
        const QString first = probe(firstFile), second = probe(secondFile);
        qInfo().noquote() << QStringLiteral("listener 1 got %1, listener 2 %2 (frames of %3)")
                                 .arg(first, second)
                                 .arg(clipSeconds * framesPerSecond);
        QCOMPARE(first.section(QLatin1Char(' '), 0, 0), QStringLiteral("320x180"));
        QCOMPARE(second.section(QLatin1Char(' '), 0, 0), QStringLiteral("480x270"));
        QVERIFY2(frames(first) > clipSeconds * framesPerSecond * 8 / 10, qPrintable(first));
        QVERIFY2(frames(second) > clipSeconds * framesPerSecond * 8 / 10, qPrintable(second));
    }

private:
    QTemporaryDir scratch;
};

QTEST_GUILESS_MAIN(TestStreamRouteSrt)
#include "tst_stream_route_srt.moc"
