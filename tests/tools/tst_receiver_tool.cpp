// tavirel-srtla-receiver as a child process: arguments, its lines on stdout
// and stderr, the statistics, signals, a port that is already taken and the
// statistics page.
#include "test_network.h"

#include <QElapsedTimer>
#include <QList>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTest>
#include <QUdpSocket>

#include <memory>
#include <vector>

#ifdef Q_OS_UNIX
#include <csignal>
#endif

namespace {

constexpr int waitMs = 10000;

// Ports free right now on every IPv4 address, all different; the tests pick
// their own so that they can run in parallel with anything else.
QList<quint16> freePorts(int count)
{
    // Every probe stays open until the function returns: closed inside the loop, its port could be
    // given out again and appear twice in the list.
    std::vector<std::unique_ptr<QUdpSocket>> probes;
    QList<quint16> ports;
    for (int i = 0; i < count; ++i) {
        probes.push_back(std::make_unique<QUdpSocket>());
        // One failed bind gives an empty list, which the callers catch by comparing the size with
        // 2 before they index it.
        if (!probes.back()->bind(QHostAddress::AnyIPv4, 0, QAbstractSocket::DontShareAddress))
            return {};
        ports.append(probes.back()->localPort());
    }
    return ports;
}

// The receiver as a child; killed if a test leaves it running.
class Receiver
{
public:
    // A failed QVERIFY or QCOMPARE returns from the test at once, so the child is ended here.
    // Waiting after the kill also frees its ports before another receiver starts.
    ~Receiver()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(waitMs);
        }
    }

    bool start(const QStringList &arguments)
    {
        process.start(QStringLiteral(TAVIREL_RECEIVER_PROGRAM), arguments);
        return process.waitForStarted(waitMs);
    }

    bool finish()
    {
        // waitForFinished returns false for a process that has already ended, so that state is
        // asked first and counts as success.
        return process.state() == QProcess::NotRunning || process.waitForFinished(waitMs);
    }

    QStringList lines()
    {
        // Reading empties QProcess's buffer, so the bytes are gathered in out and decoded whole
        // each time. A character cut in two between reads, such as the ä of Läuft, comes out right
        // once its second byte is there.
        out += process.readAllStandardOutput();
        // split gives at least one element, so there is a last one to remove: "a\nb" keeps a and
        // drops b, "a\n" keeps a and drops the empty text, and no output at all gives an empty
        // list.
        QStringList all = QString::fromUtf8(out).split(QLatin1Char('\n'));
        all.removeLast(); // the unfinished rest
        // A Windows program's text output ends its lines with CR LF.
        for (QString &line : all) {
            if (line.endsWith(QLatin1Char('\r')))
                line.chop(1);
        }
        return all;
    }

    QString errors()
    {
        err += process.readAllStandardError();
        return QString::fromUtf8(err);
    }

    bool waitForLine(const QString &line) { return waitForLines(line, 1); }

    // Counts whole lines equal to the text over all output since the start, not just new ones.
    // qWaitFor keeps the event loop running meanwhile, which lets QProcess take in more output.
    bool waitForLines(const QString &line, int count)
    {
        return QTest::qWaitFor([&] { return lines().count(line) >= count; }, waitMs);
    }

    // Index of the first stdout line matching `pattern` at or after `from`.
    int waitForMatch(const QRegularExpression &pattern, int from = 0)
    {
        int found = -1;
        // A timeout leaves found at -1.
        [[maybe_unused]] const bool matched = QTest::qWaitFor(
            [&] {
                // An index stays valid for later calls of lines(): output is only appended and the
                // unfinished line is held back, so a caller can go on from a found index plus one.
                const QStringList all = lines();
                for (int i = from; i < all.size(); ++i) {
                    if (pattern.match(all.at(i)).hasMatch()) {
                        found = i;
                        return true;
                    }
                }
                return false;
            },
            waitMs);
        return found;
    }

    QProcess process;

private:
    // What the child has written so far; lines() and errors() add to these and never clear them,
    // so both can be called repeatedly without losing text.
    QByteArray out;
    QByteArray err;
};

QString startStatus(quint16 listenPort, quint16 srtPort)
{
    return QStringLiteral("Läuft auf UDP %1 → 127.0.0.1:%2").arg(listenPort).arg(srtPort);
}

QString startLog(quint16 listenPort, quint16 srtPort)
{
    return QStringLiteral("START | SRTLA UDP %1 → SRT 127.0.0.1:%2").arg(listenPort).arg(srtPort);
}

} // namespace

// Each test starts a Receiver of its own and judges it from outside, by exit code, output and
// sockets. A slot ending in _data gives the rows on which QtTest runs the slot it is named after.
class ReceiverToolTest : public QObject
{
    Q_OBJECT

private slots:
    void refusesBadArguments_data();
    void refusesBadArguments();
    void stopsOnSignal_data();
    void stopsOnSignal();
    void statisticsCountDatagrams();
    void portInUseExitsWithError();
    void statsPageOnlyWhenAsked();
    void takenStatsPortLeavesTheReceiverRunning();
};

void ReceiverToolTest::refusesBadArguments_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("unknown option") << QStringList{QStringLiteral("--bogus")};
    QTest::newRow("non-numeric port") << QStringList{QStringLiteral("--listen-port"), QStringLiteral("abc")};
    QTest::newRow("port 0") << QStringList{QStringLiteral("--listen-port"), QStringLiteral("0")};
    // Above 65535; cut to 16 bits it would become 4464, a usable port, so the range has to be
    // checked before narrowing.
    QTest::newRow("port 70000") << QStringList{QStringLiteral("--listen-port"), QStringLiteral("70000")};
    QTest::newRow("srt port 65536") << QStringList{QStringLiteral("--srt-port"), QStringLiteral("65536")};
    QTest::newRow("signed port") << QStringList{QStringLiteral("--srt-port"), QStringLiteral("+5002")};
    QTest::newRow("missing value") << QStringList{QStringLiteral("--stats"), QStringLiteral("--listen-port")};
    QTest::newRow("stray argument") << QStringList{QStringLiteral("5000")};
    QTest::newRow("stats port 0") << QStringList{QStringLiteral("--stats-port"), QStringLiteral("0")};
    QTest::newRow("stats port not a number") << QStringList{QStringLiteral("--stats-port"), QStringLiteral("8181x")};
    QTest::newRow("empty stream id") << QStringList{QStringLiteral("--stream-id"), QString()};
    QTest::newRow("lease of 1 s") << QStringList{QStringLiteral("--map-port"), QStringLiteral("--map-lease"),
                                                 QStringLiteral("1")};
    // A week is 7 * 24 * 3600 = 604800 seconds, so this is one second too many.
    QTest::newRow("lease over a week") << QStringList{QStringLiteral("--map-lease"), QStringLiteral("604801")};
    QTest::newRow("signed lease") << QStringList{QStringLiteral("--map-lease"), QStringLiteral("+60")};
    QTest::newRow("lease not a number") << QStringList{QStringLiteral("--map-lease"), QStringLiteral("1h")};
}

void ReceiverToolTest::refusesBadArguments()
{
    QFETCH(QStringList, arguments);
    Receiver receiver;
    QVERIFY(receiver.start(arguments));
    // A receiver that accepts its arguments runs until it is stopped, so a bad row that got
    // through would show here as a timeout.
    QVERIFY(receiver.finish());
    QCOMPARE(receiver.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(receiver.process.exitCode(), 2);
    const QString errors = receiver.errors();
    QVERIFY2(errors.contains(QStringLiteral("usage: tavirel-srtla-receiver [--listen-port N]")), qPrintable(errors));
    // Refused before anything was bound.
    QCOMPARE(receiver.lines(), QStringList{});
}

void ReceiverToolTest::stopsOnSignal_data()
{
#ifdef Q_OS_UNIX
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
#endif
}

void ReceiverToolTest::stopsOnSignal()
{
    const QList<quint16> ports = freePorts(2);
    QCOMPARE(ports.size(), 2);
    Receiver receiver;
    QVERIFY(receiver.start({QStringLiteral("--listen-port"), QString::number(ports[0]), QStringLiteral("--srt-port"),
                            QString::number(ports[1])}));
    QVERIFY(receiver.waitForLine(startStatus(ports[0], ports[1])));
    QVERIFY(receiver.waitForLine(startLog(ports[0], ports[1])));

#ifdef Q_OS_UNIX
    QFETCH(int, signal);
    QCOMPARE(::kill(pid_t(receiver.process.processId()), signal), 0);
    QVERIFY(receiver.finish());
    QCOMPARE(receiver.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(receiver.process.exitCode(), 0);
    // Read after the end, so this is the complete output: the stop message comes exactly once and
    // no line follows it.
    const QStringList lines = receiver.lines();
    QCOMPARE(lines.count(QStringLiteral("Gestoppt")), 1);
    QCOMPARE(lines.last(), QStringLiteral("Gestoppt"));
    QCOMPARE(receiver.errors(), QString());
#else
    // Ctrl+C reaches a console program only from a console it shares;
    // tests/windows/tst_console_quit_windows.cpp and the wine runs send it.
    QSKIP("needs POSIX signals");
#endif
}

void ReceiverToolTest::statisticsCountDatagrams()
{
    const QList<quint16> ports = freePorts(2);
    QCOMPARE(ports.size(), 2);
    Receiver receiver;
    QVERIFY(receiver.start({QStringLiteral("--stats"), QStringLiteral("--listen-port"), QString::number(ports[0]),
                            QStringLiteral("--srt-port"), QString::number(ports[1])}));
    QVERIFY(receiver.waitForLine(startLog(ports[0], ports[1])));

    const QRegularExpression idle(QStringLiteral("^groups=0 paths=0 mbps=0\\.000 packets=0 bytes=0$"));
    QElapsedTimer clock;
    const int first = receiver.waitForMatch(idle);
    QVERIFY(first >= 0);
    clock.start();
    const int third = receiver.waitForMatch(idle, receiver.waitForMatch(idle, first + 1) + 1);
    QVERIFY(third > first);
    // Once a second: two more lines take about two seconds, never much less.
    QVERIFY2(clock.elapsed() >= 1500 && clock.elapsed() < 6000, qPrintable(QString::number(clock.elapsed())));

    // Any datagram counts, registered or not; it joins no group.
    QUdpSocket peer;
    const QByteArray datagram(1000, 'x');
    for (int i = 0; i < 5; ++i)
        QCOMPARE(peer.writeDatagram(datagram, QHostAddress::LocalHost, ports[0]), qint64(datagram.size()));
    // All five must be in one line, 5 * 1000 = 5000 bytes; a line with fewer does not match and
    // the wait goes on.
    const QRegularExpression counted(
        QStringLiteral("^groups=0 paths=0 mbps=(\\d+\\.\\d{3}) packets=5 bytes=5000$"));
    const int line = receiver.waitForMatch(counted, third + 1);
    QVERIFY2(line >= 0, qPrintable(receiver.lines().join(QLatin1Char('\n'))));
    QVERIFY(counted.match(receiver.lines().at(line)).captured(1).toDouble() > 0.0);
}

void ReceiverToolTest::portInUseExitsWithError()
{
    const QList<quint16> ports = freePorts(2);
    QCOMPARE(ports.size(), 2);
    QUdpSocket holder;
    QVERIFY(holder.bind(QHostAddress::AnyIPv4, ports[0], QAbstractSocket::DontShareAddress));

    Receiver receiver;
    QVERIFY(receiver.start({QStringLiteral("--listen-port"), QString::number(ports[0]), QStringLiteral("--srt-port"),
                            QString::number(ports[1])}));
    QVERIFY(receiver.finish());
    QCOMPARE(receiver.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(receiver.process.exitCode(), 2);

    // errors() is one text that may hold several lines, so ^ and $ need MultilineOption to match
    // at line ends; the log pattern below is tried line by line and does without.
    const QRegularExpression status(
        QStringLiteral("^UDP %1 konnte nicht geöffnet werden: .+$").arg(ports[0]),
        QRegularExpression::MultilineOption);
    QVERIFY2(status.match(receiver.errors()).hasMatch(), qPrintable(receiver.errors()));
    const QRegularExpression log(QStringLiteral("^FEHLER \\| SRTLA-Port %1: .+$").arg(ports[0]));
    bool logged = false;
    for (const QString &line : receiver.lines())
        logged = logged || log.match(line).hasMatch();
    QVERIFY2(logged, qPrintable(receiver.lines().join(QLatin1Char('\n'))));
}

void ReceiverToolTest::statsPageOnlyWhenAsked()
{
    const QList<quint16> ports = freePorts(2);
    QCOMPARE(ports.size(), 2);
    // The same port serves both halves, so that the missing answer in the first is due to the
    // missing option and not to a different port.
    const quint16 pagePort = freeTcpPort();
    const QStringList base{QStringLiteral("--listen-port"), QString::number(ports[0]), QStringLiteral("--srt-port"),
                           QString::number(ports[1])};
    {
        // The block ends this receiver before the next one starts: its destructor kills it and
        // waits, which frees the UDP port they share.
        Receiver receiver;
        QVERIFY(receiver.start(base));
        QVERIFY(receiver.waitForLine(startLog(ports[0], ports[1])));
        QCOMPARE(fetchStatsPage(pagePort), QByteArray());
    }
    Receiver receiver;
    QVERIFY(receiver.start(base + QStringList{QStringLiteral("--stats-port"), QString::number(pagePort),
                                              QStringLiteral("--stream-id"), QStringLiteral("cam 1")}));
    QVERIFY(receiver.waitForLine(startLog(ports[0], ports[1])));
    // fetchStatsPage puts the status before the body, so a good answer starts with 200 and the
    // brace of the JSON. It connects only once, so the page has to be listening when the start
    // line is out.
    const QByteArray page = fetchStatsPage(pagePort);
    QVERIFY2(page.startsWith("200 {") && page.contains(R"("status":"ok")"), page.constData());
    QCOMPARE(receiver.errors(), QString());
}

void ReceiverToolTest::takenStatsPortLeavesTheReceiverRunning()
{
    const QList<quint16> ports = freePorts(2);
    QCOMPARE(ports.size(), 2);
    QTcpServer holder;
    QVERIFY(holder.listen(QHostAddress::LocalHost, 0));
    Receiver receiver;
    QVERIFY(receiver.start({QStringLiteral("--listen-port"), QString::number(ports[0]), QStringLiteral("--srt-port"),
                            QString::number(ports[1]), QStringLiteral("--stats-port"),
                            QString::number(holder.serverPort())}));
    QVERIFY(receiver.waitForLine(startLog(ports[0], ports[1])));
    const QString line = QStringLiteral("FEHLER | Statistikseite, TCP-Port %1: ").arg(holder.serverPort());
    QVERIFY2(QTest::qWaitFor([&] { return receiver.errors().startsWith(line); }, waitMs), qPrintable(receiver.errors()));
    // An exit caused by the error could come a little after the message; the wait gives it time to
    // happen and runs the event loop, which updates the process state.
    QTest::qWait(300);
    QCOMPARE(receiver.process.state(), QProcess::Running);
    // Still a receiver: its SRTLA port is taken.
    QUdpSocket probe;
    QVERIFY(!probe.bind(QHostAddress::AnyIPv4, ports[0], QAbstractSocket::DontShareAddress));
}

QTEST_GUILESS_MAIN(ReceiverToolTest)
#include "tst_receiver_tool.moc"
