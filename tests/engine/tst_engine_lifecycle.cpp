#include "engine_harness.h"
#include "platform_differences.h"
#include "srtla_packets.h"

#include <QMetaMethod>
#include <QTest>

namespace {

QStringList methodSignatures(const QMetaObject &meta)
{
    QStringList names;
    for (int i = meta.methodOffset(); i < meta.methodCount(); ++i)
        names.append(QString::fromLatin1(meta.method(i).methodSignature()));
    return names;
}

// The sequence of signals one call emitted, as readable text.
class SignalLog : public QObject
{
public:
    explicit SignalLog(SrtlaEngine &engine)
    {
        connect(&engine, &SrtlaEngine::runningChanged, this,
                [this](bool on) { lines.append(QStringLiteral("running %1").arg(on)); });
        connect(&engine, &SrtlaEngine::statusChanged, this,
                [this](const QString &text) { lines.append(QStringLiteral("status ") + text); });
        connect(&engine, &SrtlaEngine::logMessage, this,
                [this](const QString &line) { lines.append(QStringLiteral("log ") + line); });
        connect(&engine, &SrtlaEngine::statisticsChanged, this,
                [this](int groups, int paths, double rate, qulonglong packets, qulonglong bytes) {
                    lines.append(QStringLiteral("stats %1 %2 %3 %4 %5")
                                     .arg(groups)
                                     .arg(paths)
                                     .arg(rate)
                                     .arg(packets)
                                     .arg(bytes));
                });
    }
    QStringList lines;
};

} // namespace

class TestEngineLifecycle : public QObject
{
    Q_OBJECT

private slots:
    void declaresSignalsThenSlotsInOrder()
    {
        QCOMPARE(QString::fromLatin1(SrtlaEngine::staticMetaObject.className()), QStringLiteral("SrtlaEngine"));
        QCOMPARE(methodSignatures(SrtlaEngine::staticMetaObject),
                 QStringList({"runningChanged(bool)", "statusChanged(QString)",
                              "statisticsChanged(int,int,double,qulonglong,qulonglong)", "logMessage(QString)",
                              "callerUnanswered()", "cameraCallerUnanswered(ushort)", "readClientDatagrams()", "cleanupSessions()", "publishStatistics()"}));
    }

    void startsAndStops()
    {
        EngineHarness h;
        SignalLog log(h.engine);
        QVERIFY(!h.engine.isRunning());
        QVERIFY(h.start());
        QVERIFY(h.engine.isRunning());
        const QString ports = QStringLiteral("%1 → 127.0.0.1:%2").arg(h.port).arg(h.listener.port());
        QCOMPARE(log.lines, QStringList({"running 1", "status Läuft auf UDP " + ports,
                                         QStringLiteral("log START | SRTLA UDP %1 → SRT 127.0.0.1:%2")
                                             .arg(h.port)
                                             .arg(h.listener.port())}));
        log.lines.clear();
        h.engine.stop();
        QVERIFY(!h.engine.isRunning());
        QCOMPARE(log.lines, QStringList({"running 0", "status Gestoppt", "stats 0 0 0 0 0"}));

        // A stopped engine reports the same again.
        log.lines.clear();
        h.engine.stop();
        QCOMPARE(log.lines, QStringList({"running 0", "status Gestoppt", "stats 0 0 0 0 0"}));
    }

    void restartStopsFirstAndCountsAfresh()
    {
        EngineHarness h;
        QVERIFY(h.start());
        auto sender = h.connectedSender(1);
        QVERIFY(sender);
        const QString id = shortId(sender->groupId());
        const qulonglong sentBytes = 258 + 258; // REG1 and REG2

        SignalLog log(h.engine);
        const quint16 second = freeUdpPort();
        QVERIFY(h.engine.start(second, QHostAddress::LocalHost, h.listener.port()));
        QCOMPARE(log.lines.mid(0, 4),
                 QStringList({"log GRUPPE | " + id + " entfernt: Receiver gestoppt", "running 0", "status Gestoppt",
                              QStringLiteral("stats 0 0 0 2 %1").arg(sentBytes)}));
        QCOMPARE(log.lines.at(4), QStringLiteral("running 1"));
        QCOMPARE(log.lines.size(), 7);

        log.lines.clear();
        h.engine.stop();
        QCOMPARE(log.lines.last(), QStringLiteral("stats 0 0 0 0 0"));
    }

    // Another program that holds the port without sharing it, or a second
    // receiver, must make the start fail rather than split the traffic.
    void bindFailureReportsAndStaysIdle_data()
    {
        QTest::addColumn<bool>("holderIsEngine");
        QTest::newRow("exclusive socket") << false;
        QTest::newRow("second receiver") << true;
    }
    void bindFailureReportsAndStaysIdle()
    {
        QFETCH(bool, holderIsEngine);
        const quint16 port = freeUdpPort();
        QUdpSocket holderSocket;
        SrtlaEngine holderEngine;
        if (holderIsEngine)
            QVERIFY(holderEngine.start(port, QHostAddress::LocalHost, 9));
        else
            QVERIFY(holderSocket.bind(QHostAddress::AnyIPv4, port, QAbstractSocket::DontShareAddress));

        SrtlaEngine engine;
        SignalLog log(engine);
        QSignalSpy statistics(&engine, &SrtlaEngine::statisticsChanged);
        QVERIFY(!engine.start(port, QHostAddress::LocalHost, 5002));
        QVERIFY(!engine.isRunning());
        QCOMPARE(log.lines.size(), 2);
        QVERIFY(log.lines.at(0).startsWith(QStringLiteral("status UDP %1 konnte nicht geöffnet werden: ").arg(port)));
        QVERIFY(log.lines.at(1).startsWith(QStringLiteral("log FEHLER | SRTLA-Port %1: ").arg(port)));
        QVERIFY(log.lines.at(1).size() > QStringLiteral("log FEHLER | SRTLA-Port %1: ").arg(port).size());
        QVERIFY(!statistics.wait(1300)); // no timer runs
    }

    void countsEveryDatagramButHandlesOnlyValidSizes()
    {
        EngineHarness h;
        QVERIFY(h.start());
        QSignalSpy statistics(&h.engine, &SrtlaEngine::statisticsChanged);
        UdpPeer stranger;
        stranger.sendTo(QByteArray(), h.port);
        stranger.sendTo(QByteArray(1501, '\x92'), h.port);
        QByteArray register1 = SrtlaSender::makeRegister1(SrtlaSender::randomKey());
        register1.append('\0'); // 259 bytes: not a registration
        stranger.sendTo(register1, h.port);
        stranger.sendTo(QByteArray(9000, 'x'), h.port);
        QVERIFY(statistics.wait(1500));
        const QList<QVariant> last = statistics.last();
        QCOMPARE(last.at(3).toULongLong(), 4ull);
        QCOMPARE(last.at(4).toULongLong(), 0ull + 1501 + 259 + countedBytesOfOversizedDatagram(9000));
        QTest::qWait(50);
        QVERIFY(stranger.received().isEmpty());
        QVERIFY(h.logsStartingWith("REG1").isEmpty());
    }

    void shutdownIsFinalAndSilent()
    {
        EngineHarness h;
        QVERIFY(h.start());
        auto sender = h.connectedSender(2);
        QVERIFY(sender);
        const quint16 groupPort = h.openGroupSocket(*sender, 0, srtData(1));
        QVERIFY(groupPort != 0);

        SignalLog log(h.engine);
        h.engine.shutdown();
        QVERIFY(!h.engine.isRunning());
        h.engine.stop();
        h.engine.shutdown();
        sender->send(0, srtData(2));
        h.listener.sendTo(srtToCaller(srt::ControlType::Ack), groupPort);
        QTest::qWait(2200); // both timers would have fired by now
        QCOMPARE(log.lines, QStringList());
        QCOMPARE(h.listener.received().size(), 1);
    }

    void startAfterShutdownIsRefused()
    {
        // Its notifications are cut for good: a bound socket would hold the
        // port and read nothing.
        EngineHarness h;
        QVERIFY(h.start());
        h.engine.shutdown();
        SignalLog log(h.engine);
        QVERIFY(!h.engine.start(h.port, QHostAddress(QHostAddress::LocalHost), h.listener.port()));
        QVERIFY(!h.engine.isRunning());
        QCOMPARE(h.engine.receiveBufferSize(), 0);
        QCOMPARE(log.lines, QStringList());
        QUdpSocket other;
        QVERIFY2(other.bind(QHostAddress::AnyIPv4, h.port, QAbstractSocket::DontShareAddress),
                 "the port is held");
    }

    void asksForALargeReceiveBuffer()
    {
        EngineHarness h;
        QCOMPARE(h.engine.receiveBufferSize(), 0);
        QVERIFY(h.start());
        const int granted = h.engine.receiveBufferSize();
        qInfo("receive buffer granted: %d bytes", granted);
        QVERIFY(granted > 0);
        // Where nothing caps it (Windows, a privileged process on Linux), the
        // engine gets all it asks for.
        if (receiveBufferUncapped())
            QVERIFY2(granted >= 8 * 1024 * 1024, qPrintable(QString::number(granted)));
    }

};

QTEST_GUILESS_MAIN(TestEngineLifecycle)
#include "tst_engine_lifecycle.moc"
