// The two clocks of the port mapping: a router's epoch that says it
// restarted, and how long to wait before asking a router again.
#include "epoch_watch.h"
#include "retry_schedule.h"

#include <QTest>

using namespace portmap;

class TestRouterClocks : public QObject
{
    Q_OBJECT

private slots:
    // A first answer, then a second one `elapsedMs` later on our clock.
    void aRestartShowsInTheEpoch_data()
    {
        QTest::addColumn<quint32>("firstEpoch");
        QTest::addColumn<quint32>("secondEpoch");
        QTest::addColumn<qint64>("elapsedMs");
        QTest::addColumn<bool>("restarted");
        QTest::addRow("both clocks ran alike") << 1000u << 1005u << qint64(5000) << false;
        QTest::addRow("answers within a second") << 1000u << 1000u << qint64(400) << false;
        QTest::addRow("a second off either way") << 1000u << 1006u << qint64(5000) << false;
        QTest::addRow("the epoch went back") << 1000u << 3u << qint64(5000) << true;
        QTest::addRow("one second back is rounding") << 1000u << 999u << qint64(200) << false;
        QTest::addRow("rebooted and up again as long as we waited") << 40u << 45u << qint64(60000) << true;
        QTest::addRow("the router's clock raced ahead") << 1000u << 1100u << qint64(5000) << true;
        QTest::addRow("a long wait, both alike") << 1000u << 4600u << qint64(3600000) << false;
        QTest::addRow("a long wait, 1/16 slower still fine") << 1000u << 4400u << qint64(3600000) << false;
    }

    void aRestartShowsInTheEpoch()
    {
        QFETCH(quint32, firstEpoch);
        QFETCH(quint32, secondEpoch);
        QFETCH(qint64, elapsedMs);
        QFETCH(bool, restarted);
        EpochWatch watch;
        QVERIFY(!watch.restarted(firstEpoch, 1000000));
        QCOMPARE(watch.restarted(secondEpoch, 1000000 + elapsedMs), restarted);
    }

    void resetForgetsTheEarlierAnswer()
    {
        EpochWatch watch;
        watch.restarted(1000, 0);
        watch.reset();
        QVERIFY(!watch.restarted(3, 5000));
    }

    void retriesAreEagerAtFirstThenOnceAMinute()
    {
        QCOMPARE(RetrySchedule::nextDelayMs(0, 0), 4000);
        QCOMPARE(RetrySchedule::nextDelayMs(299000, 4000), 4000);
        int delay = 4000;
        QList<int> later;
        for (int i = 0; i < 5; ++i)
            later.append(delay = RetrySchedule::nextDelayMs(300000 + i * 60000, delay));
        QCOMPARE(later, (QList<int>{8000, 16000, 32000, 60000, 60000}));
    }
};

QTEST_GUILESS_MAIN(TestRouterClocks)
#include "tst_router_clocks.moc"
