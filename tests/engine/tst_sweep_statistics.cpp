#include "engine_harness.h"
#include "srtla_packets.h"

#include <QElapsedTimer>
#include <QTest>

class TestSweepStatistics : public QObject
{
    Q_OBJECT

private slots:
    // Slow: the time-outs are 8 s, swept every 2 s.
    void forgetsSilentLinksAndAbandonedGroups()
    {
        EngineHarness h;
        QVERIFY(h.start());
        auto sender = h.connectedSender(3);
        auto lonely = h.sender(); // REG1 only, never a link: no group to forget
        QVERIFY(sender && lonely->addLink(QHostAddress(QStringLiteral("127.0.0.9"))) == 0);
        QVERIFY(lonely->registerGroup(SrtlaSender::randomKey()));
        const QString group = shortId(sender->groupId());
        const QString lonelyGroup = shortId(lonely->groupId());
        const auto link = [&](int i) {
            return QStringLiteral("%1:%2").arg(sender->localAddress(i).toString()).arg(sender->localPort(i));
        };

        // Link 0 sends only keepalives, link 1 only short datagrams, link 2 falls silent.
        QElapsedTimer clock;
        clock.start();
        QTimer traffic;
        QObject::connect(&traffic, &QTimer::timeout, [&] {
            sender->sendKeepalive(0);
            sender->send(1, QByteArray(4, '\x01'));
        });
        traffic.start(1000);
        QVERIFY(h.waitForLog("TIMEOUT | Weg " + link(2) + " entfernt", 12000));
        const qint64 removedAfter = clock.elapsed();
        QVERIFY2(removedAfter > 8000 && removedAfter < 10500, qPrintable(QString::number(removedAfter)));
        QVERIFY(h.logsStartingWith("GRUPPE | " + lonelyGroup).isEmpty());
        QCOMPARE(h.logsStartingWith("TIMEOUT").size(), 1);
        QVERIFY(h.logsStartingWith("GRUPPE | " + group).isEmpty());

        // Once the last links fall silent, the group goes too, its links logged first.
        traffic.stop();
        QVERIFY(h.waitForLog("GRUPPE | " + group + " entfernt: Timeout", 12000));
        const QStringList tail = h.logs().mid(h.logs().size() - 3);
        QCOMPARE(tail.last(), "GRUPPE | " + group + " entfernt: Timeout");
        QVERIFY(tail.contains("TIMEOUT | Weg " + link(0) + " entfernt"));
        QVERIFY(tail.contains("TIMEOUT | Weg " + link(1) + " entfernt"));
        QCOMPARE(sender->sendRegister2(0, sender->groupId()), SrtlaSender::Answer::RegisterNoGroup);
        // An id that waited longer than a group without links lived, 10 s,
        // makes none.
        QCOMPARE(lonely->sendRegister2(0, lonely->groupId()), SrtlaSender::Answer::RegisterNoGroup);
    }

    void reportsGroupsPathsRateAndTotals()
    {
        EngineHarness h;
        QSignalSpy statistics(&h.engine, &SrtlaEngine::statisticsChanged);
        // When each report came: on a busy machine they are late, and each
        // covers the time since the one before.
        QElapsedTimer clock;
        clock.start();
        QList<qint64> reportedAtMs;
        QObject::connect(&h.engine, &SrtlaEngine::statisticsChanged, &h.engine,
                         [&] { reportedAtMs.append(clock.elapsed()); });
        QVERIFY(h.start());
        auto three = h.connectedSender(3);
        auto one = h.connectedSender(1);
        QVERIFY(three && one);
        QVERIFY(h.admit(*three));
        // Wait for a report so that the ones after it cover only the burst below.
        QVERIFY(statistics.wait(1500));
        const qulonglong packetsBefore = statistics.last().at(3).toULongLong();
        const qulonglong bytesBefore = statistics.last().at(4).toULongLong();
        const qsizetype reportsBefore = statistics.size();
        for (quint32 i = 0; i < 1000; ++i)
            three->send(int(i % 3), srtData(i, 1250));
        QVERIFY(SrtlaSender::waitFor([&] { return h.listener.received().size() == 1000; }, 3000));

        // Where the sockets are slow (wine), the burst may take two reports.
        QVERIFY(SrtlaSender::waitFor(
            [&] { return statistics.last().at(3).toULongLong() == packetsBefore + 1000; }, 3000));
        QList<QVariant> report = statistics.last();
        QCOMPARE(report.at(0).toInt(), 2);
        QCOMPARE(report.at(1).toInt(), 4);
        QCOMPARE(report.at(4).toULongLong(), bytesBefore + 1250000);
        // 1.25 MB: the rates over the reports' intervals add up to 10 Mbit.
        double megabits = 0.0;
        for (qsizetype i = reportsBefore; i < statistics.size(); ++i)
            megabits += statistics.at(i).at(2).toDouble() * double(reportedAtMs.at(i) - reportedAtMs.at(i - 1)) / 1000.0;
        QVERIFY2(megabits > 9.0 && megabits < 11.0, qPrintable(QString::number(megabits)));

        statistics.clear();
        // A quiet second reports 0.0 and the same totals.
        QVERIFY(statistics.wait(1500));
        report = statistics.takeFirst();
        QCOMPARE(report.at(2).toDouble(), 0.0);
        QCOMPARE(report.at(3).toULongLong(), packetsBefore + 1000);
        QCOMPARE(report.at(4).toULongLong(), bytesBefore + 1250000);

        // Stopping reports the run's totals with nothing live.
        h.engine.stop();
        report = statistics.last();
        QCOMPARE(report, QList<QVariant>({0, 0, 0.0, packetsBefore + 1000, bytesBefore + 1250000}));
    }
};

QTEST_GUILESS_MAIN(TestSweepStatistics)
#include "tst_sweep_statistics.moc"
