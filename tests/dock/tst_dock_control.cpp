// Starting and stopping the receiver, the status word and the log box.

#include "dock_test_support.h"
#include "media_source_stand_in.h"
#include "tavirel_dock.h"
#include "test_network.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>
#include <QTextCursor>
#include <QUdpSocket>

#include <memory>
#include <vector>

namespace {

QVariantMap portSettings(quint16 listenPort, quint16 targetPort, bool autoSource)
{
    return quietSettings({{QStringLiteral("listenPort"), QString::number(listenPort)},
                          {QStringLiteral("targetPort"), QString::number(targetPort)},
                          {QStringLiteral("linkPorts"), false},
                          {QStringLiteral("autoSource"), autoSource}});
}

std::unique_ptr<TavirelDock> quietDockIn(const ScratchHome &home)
{
    home.seed(quietSettings());
    return std::make_unique<TavirelDock>();
}

// A dock that does nothing on its own; the test speaks for its engine.
struct QuietDock
{
    ScratchHome home;
    std::unique_ptr<TavirelDock> dock = quietDockIn(home);
    DockView view{*dock};
    SrtlaEngine *engine = dock->findChild<SrtlaEngine *>();
};

bool portIsFree(quint16 port)
{
    QUdpSocket probe;
    return probe.bind(QHostAddress::AnyIPv4, port, QAbstractSocket::DontShareAddress);
}

} // namespace

class TstDockControl : public QObject
{
    Q_OBJECT

private slots:
    void init() { mediaSourceStandIn::reset(); }

    void startAndStop_data()
    {
        QTest::addColumn<bool>("autoSource");
        QTest::newRow("source repaired first") << true;
        QTest::newRow("source left alone") << false;
    }

    void startAndStop()
    {
        QFETCH(bool, autoSource);
        ScratchHome home;
        const quint16 listenPort = freeUdpPort();
        const quint16 targetPort = freeUdpPort();
        home.seed(portSettings(listenPort, targetPort, autoSource));
        TavirelDock dock;
        DockView view(dock);

        view.start->click();
        QCOMPARE(view.status->text(), QStringLiteral("Aktiv"));
        QVERIFY(!view.start->isEnabled());
        QVERIFY(view.stop->isEnabled());
        QCOMPARE(mediaSourceStandIn::ensureCalls, autoSource ? 1 : 0);
        QCOMPARE(view.logBox->toPlainText(),
                 QStringLiteral("START | SRTLA UDP %1 → SRT 127.0.0.1:%2").arg(listenPort).arg(targetPort));
        QVERIFY(!portIsFree(listenPort));
        // The settings stay usable while running.
        QVERIFY(view.listenPort->isEnabled());
        QVERIFY(view.repair->isEnabled());

        view.stop->click();
        QCOMPARE(view.status->text(), QStringLiteral("Inaktiv"));
        QVERIFY(view.start->isEnabled());
        QVERIFY(!view.stop->isEnabled());
        QVERIFY(portIsFree(listenPort));
    }

    void occupiedPortShowsError()
    {
        ScratchHome home;
        QUdpSocket holder;
        QVERIFY(holder.bind(QHostAddress::AnyIPv4, 0, QAbstractSocket::DontShareAddress));
        const quint16 port = holder.localPort();
        home.seed(portSettings(port, freeUdpPort(), false));
        TavirelDock dock;
        DockView view(dock);

        QString title;
        QString text;
        closeNextMessageBox(&title, &text);
        view.start->click();
        QCOMPARE(title, QStringLiteral("Receiver konnte nicht starten"));
        QCOMPARE(text, QStringLiteral("UDP-Port %1 konnte nicht geöffnet werden. Möglicherweise läuft bereits "
                                      "ein anderer Receiver.")
                           .arg(port));
        QCOMPARE(view.status->text(), QStringLiteral("Fehler"));
        QVERIFY(view.start->isEnabled());
        QVERIFY(!view.stop->isEnabled());
        QVERIFY(view.logBox->toPlainText().startsWith(QStringLiteral("FEHLER | SRTLA-Port %1: ").arg(port)));
    }

    void missingSourceBlocksTheStart()
    {
        ScratchHome home;
        const quint16 port = freeUdpPort();
        home.seed(portSettings(port, freeUdpPort(), true));
        mediaSourceStandIn::sourceAvailable = false;
        TavirelDock dock;
        DockView view(dock);

        QString title;
        QString text;
        closeNextMessageBox(&title, &text);
        view.start->click();
        QCOMPARE(title, QStringLiteral("SRT-Quelle fehlt"));
        QCOMPARE(text, QStringLiteral("Die OBS-Medienquelle konnte nicht erstellt werden. Aktiviere zuerst eine Szene."));
        QCOMPARE(mediaSourceStandIn::ensureCalls, 1);
        QCOMPARE(view.status->text(), QStringLiteral("Inaktiv"));
        QVERIFY(view.start->isEnabled());
        QVERIFY(portIsFree(port));
    }

    void statusWord_data()
    {
        QTest::addColumn<QString>("statusText");
        QTest::addColumn<QString>("word");
        QTest::newRow("bind failure") << "UDP 5000 konnte nicht geöffnet werden: Address in use" << "Fehler";
        QTest::newRow("capital letters") << "UDP 5000 KONNTE NICHT GEÖFFNET WERDEN" << "Fehler";
        QTest::newRow("running") << "Läuft auf UDP 5000 → 127.0.0.1:5002" << "Inaktiv";
        QTest::newRow("stopped") << "Gestoppt" << "Inaktiv";
    }

    void statusWord()
    {
        QFETCH(QString, statusText);
        QFETCH(QString, word);
        ScratchHome home;
        home.seed(quietSettings());
        TavirelDock dock;
        DockView view(dock);
        auto *engine = dock.findChild<SrtlaEngine *>();
        QVERIFY(engine);

        emit engine->statusChanged(statusText);
        QCOMPARE(view.status->text(), word);
        // Only the running state clears an error.
        emit engine->runningChanged(true);
        QCOMPARE(view.status->text(), QStringLiteral("Aktiv"));
        emit engine->statusChanged(statusText);
        QCOMPARE(view.status->text(), word == QStringLiteral("Fehler") ? word : QStringLiteral("Aktiv"));
        emit engine->runningChanged(false);
        QCOMPARE(view.status->text(), QStringLiteral("Inaktiv"));
    }

    // The engine's word about a caller nobody answers reaches the media
    // source operations, until the dock shuts down.
    void unansweredCallerReopensTheSource()
    {
        ScratchHome home;
        home.seed(quietSettings());
        TavirelDock dock;
        auto *engine = dock.findChild<SrtlaEngine *>();
        QVERIFY(engine);
        emit engine->callerUnanswered();
        QCOMPARE(mediaSourceStandIn::reopenCalls, 1);
        dock.shutdown();
        emit engine->callerUnanswered();
        QCOMPARE(mediaSourceStandIn::reopenCalls, 1);
    }

    // The page is there exactly while the receiver runs, on the stored port,
    // with the dock's document.
    void statsPageFollowsTheReceiver()
    {
        ScratchHome home;
        const quint16 pagePort = freeTcpPort();
        QVariantMap values = portSettings(freeUdpPort(), freeUdpPort(), false);
        values.insert(QStringLiteral("statsEnabled"), true);
        values.insert(QStringLiteral("statsPort"), pagePort);
        home.seed(values);
        TavirelDock dock;
        DockView view(dock);
        QCOMPARE(fetchStatsPage(pagePort), QByteArray());

        view.start->click();
        QCOMPARE(fetchStatsPage(pagePort), "200 " + dock.statsDocument());
        // Its overlay shows the publisher under the Stream-ID as it stands.
        QVERIFY(fetchStatsPage(pagePort, "/overlay").contains("content=\"" + view.streamId->text().toUtf8() + "\""));
        view.streamId->setText(QStringLiteral("cam2"));
        QVERIFY(fetchStatsPage(pagePort, "/overlay").contains("content=\"cam2\""));
        view.stop->click();
        QCOMPARE(fetchStatsPage(pagePort), QByteArray());
        view.start->click();
        QCOMPARE(fetchStatsPage(pagePort).left(4), QByteArray("200 "));
        dock.shutdown();
        QCOMPARE(fetchStatsPage(pagePort), QByteArray());
    }

    void statsPageSwitchedOff()
    {
        ScratchHome home;
        const quint16 pagePort = freeTcpPort();
        QVariantMap values = portSettings(freeUdpPort(), freeUdpPort(), false);
        values.insert(QStringLiteral("statsEnabled"), false);
        values.insert(QStringLiteral("statsPort"), pagePort);
        home.seed(values);
        TavirelDock dock;
        DockView view(dock);
        view.start->click();
        QCOMPARE(view.status->text(), QStringLiteral("Aktiv"));
        QCOMPARE(fetchStatsPage(pagePort), QByteArray());
    }

    // Another program on the page's port costs the page, not the stream.
    void takenStatsPortIsLogged()
    {
        ScratchHome home;
        QTcpServer holder;
        QVERIFY(holder.listen(QHostAddress::LocalHost, 0));
        const quint16 listenPort = freeUdpPort();
        const quint16 targetPort = freeUdpPort();
        QVariantMap values = portSettings(listenPort, targetPort, false);
        values.insert(QStringLiteral("statsEnabled"), true);
        values.insert(QStringLiteral("statsPort"), holder.serverPort());
        home.seed(values);
        TavirelDock dock;
        DockView view(dock);

        view.start->click();
        QCOMPARE(view.status->text(), QStringLiteral("Aktiv"));
        QVERIFY(!portIsFree(listenPort));
        const QStringList lines = view.logBox->toPlainText().split(QLatin1Char('\n'));
        QCOMPARE(lines.size(), 2);
        QCOMPARE(lines.at(0), QStringLiteral("START | SRTLA UDP %1 → SRT 127.0.0.1:%2").arg(listenPort).arg(targetPort));
        QVERIFY2(lines.at(1).startsWith(QStringLiteral("FEHLER | Statistikseite, TCP-Port %1: ").arg(holder.serverPort())),
                 qPrintable(lines.at(1)));
        QVERIFY(lines.at(1).endsWith(QStringLiteral("(Receiver läuft ohne Statistikseite)")));
    }

    void logKeepsTheLatestFiveLines()
    {
        QuietDock quiet;
        const DockView &view = quiet.view;
        SrtlaEngine *engine = quiet.engine;
        QVERIFY(engine);

        // Of tags of their own each, so that all pass the box's bound.
        for (int line = 1; line <= 7; ++line)
            emit engine->logMessage(QStringLiteral("T%1 | line %1 ").arg(line));
        QCOMPARE(view.logBox->toPlainText(),
                 QStringLiteral("T3 | line 3 \nT4 | line 4 \nT5 | line 5 \nT6 | line 6 \nT7 | line 7 "));
        QVERIFY(view.logBox->textCursor().atEnd());
        QVERIFY(!view.logBox->textCursor().hasSelection());

        // A line with a line feed takes two rows.
        emit engine->logMessage(QStringLiteral("SRT | a\nSRT | b"));
        QCOMPARE(view.logBox->toPlainText(),
                 QStringLiteral("T5 | line 5 \nT6 | line 6 \nT7 | line 7 \nSRT | a\nSRT | b"));
        emit engine->logMessage(QStringLiteral("SRT | c"));
        QCOMPARE(view.logBox->toPlainText(),
                 QStringLiteral("T6 | line 6 \nT7 | line 7 \nSRT | a\nSRT | b\nSRT | c"));
    }

    // A flood of registrations costs the box five rows of its tag a second
    // and a summary, not a rebuild each: the other tags' lines all show, and
    // the last rows are the last lines that passed.
    void logBoxBoundsAFloodOfOneTag()
    {
        QuietDock quiet;
        const DockView &view = quiet.view;
        SrtlaEngine *engine = quiet.engine;
        QVERIFY(engine);
        const QRegularExpression summary(
            QStringLiteral("^REG1 \\| (\\d+) weitere Zeilen nicht angezeigt \\(mehr als 5 pro Sekunde\\)$"));

        // Each rebuild of the box, with the row it added and when.
        QElapsedTimer clock;
        clock.start();
        struct Row
        {
            qint64 at;
            QString text;
        };
        std::vector<Row> shown;
        int rebuilds = 0;
        connect(view.logBox, &QTextEdit::textChanged, this, [&] {
            ++rebuilds;
            const QString last = view.logBox->toPlainText().section(QLatin1Char('\n'), -1);
            if (!last.isEmpty() && (shown.empty() || shown.back().text != last))
                shown.push_back({clock.elapsed(), last});
        });

        // A burst, with other tags' lines among it, then a second and a
        // half of a line every 5 ms.
        int sent = 0;
        QStringList others;
        auto flood = [&](int lines) {
            for (int i = 0; i < lines; ++i, ++sent) {
                emit engine->logMessage(QStringLiteral("REG1 | Neue Gruppe %1").arg(sent));
                if (sent % 700 == 7) {
                    others.append(QStringLiteral("SRT | Zeile %1").arg(sent));
                    emit engine->logMessage(others.last());
                }
            }
        };
        flood(2000);
        // The burst's first five REG1 and every other line.
        QCOMPARE(others.size(), 3);
        QCOMPARE(view.logBox->toPlainText().split(QLatin1Char('\n')),
                 QStringList({QStringLiteral("REG1 | Neue Gruppe 3"), QStringLiteral("REG1 | Neue Gruppe 4"), others[0],
                              others[1], others[2]}));
        const qint64 floodEnd = clock.elapsed() + 1500;
        while (clock.elapsed() < floodEnd) {
            flood(1);
            QTest::qWait(5);
        }
        // The last summary, a second after the first line it holds.
        QVERIFY(QTest::qWaitFor(
            [&] { return summary.match(shown.back().text).hasMatch() && shown.back().at > floodEnd; }, 5000));
        QTest::qWait(100);

        std::vector<qint64> passed;
        std::vector<qint64> summaries;
        qint64 summarised = 0;
        QStringList otherRows;
        for (const Row &row : shown) {
            const QRegularExpressionMatch match = summary.match(row.text);
            if (match.hasMatch()) {
                summaries.push_back(row.at);
                summarised += match.captured(1).toLongLong();
            } else if (row.text.startsWith(QStringLiteral("REG1 | "))) {
                passed.push_back(row.at);
            } else {
                otherRows.append(row.text);
            }
        }
        qInfo("%d REG1 lines: %zu shown, %zu summaries for %lld more, %d rebuilds of the box", sent, passed.size(),
              summaries.size(), summarised, rebuilds);
        QCOMPARE(otherRows, others);
        QCOMPARE(qint64(passed.size()) + summarised, qint64(sent));
        // Read here a redraw after the limiter read its own clock, and a
        // loaded machine may stop the thread in between: a little slack,
        // where a box without the bound shows six rows within milliseconds.
        for (size_t i = 5; i < passed.size(); ++i)
            QVERIFY2(passed[i] - passed[i - 5] >= 900, qPrintable(QStringLiteral("six REG1 rows within %1 ms")
                                                                     .arg(passed[i] - passed[i - 5])));
        QVERIFY(summaries.size() >= 2);
        for (size_t i = 1; i < summaries.size(); ++i)
            QVERIFY(summaries[i] - summaries[i - 1] >= 900);
        // A few rebuilds a second, not one per line.
        QVERIFY2(rebuilds < 100, qPrintable(QString::number(rebuilds)));

        // The rows are the last five that passed, the summary last.
        QStringList lastShown;
        for (size_t i = shown.size() - 5; i < shown.size(); ++i)
            lastShown.append(shown[i].text);
        QCOMPARE(view.logBox->toPlainText().split(QLatin1Char('\n')), lastShown);
    }

    // What the plug-in follows for the OBS log and obs-websocket.
    void everyLineAndEveryReportReachTheModule()
    {
        ScratchHome home;
        const quint16 listenPort = freeUdpPort();
        const quint16 targetPort = freeUdpPort();
        home.seed(portSettings(listenPort, targetPort, false));
        TavirelDock dock;
        DockView view(dock);
        auto *engine = dock.findChild<SrtlaEngine *>();
        QVERIFY(engine);
        QSignalSpy lines(&dock, &TavirelDock::logLineAdded);
        QSignalSpy reports(&dock, &TavirelDock::statisticsReported);

        view.start->click();
        for (int line = 1; line <= 7; ++line)
            emit engine->logMessage(QStringLiteral("REG1 | line %1").arg(line));
        // All of them, though the box keeps five.
        QCOMPARE(lines.count(), 8);
        QCOMPARE(lines.first().first().toString(),
                 QStringLiteral("START | SRTLA UDP %1 → SRT 127.0.0.1:%2").arg(listenPort).arg(targetPort));
        QCOMPARE(lines.last().first().toString(), QStringLiteral("REG1 | line 7"));

        // Once a second while the receiver runs, once more at its stop.
        QVERIFY(reports.isEmpty());
        QVERIFY(QTest::qWaitFor([&] { return reports.count() >= 2; }, 5000));
        const qsizetype running = reports.count();
        view.stop->click();
        QCOMPARE(reports.count(), running + 1);
        QTest::qWait(1300);
        QCOMPARE(reports.count(), running + 1);

        // Shut down, the engine reports to no one.
        dock.shutdown();
        emit engine->statisticsChanged(0, 0, 0.0, 0, 0);
        emit engine->logMessage(QStringLiteral("REG1 | after"));
        QCOMPARE(reports.count(), running + 1);
        QCOMPARE(lines.count(), 8);
    }
};

QTEST_MAIN(TstDockControl)
#include "tst_dock_control.moc"
