// How long the SRTLA socket's next wake-up waits, for the traffic a receiver
// sees: streams of different rates gathered a few datagrams per wake-up and
// never held past the longest hold; a trickle, and traffic that waits for
// the receiver's answers, hardly held at all.

#include "srtla_read_pacing.h"

#include <QTest>

#include <algorithm>

namespace {

struct Outcome
{
    // Waits counted in the steady state only.
    int wakeUps = 0;
    int datagrams = 0;
    int holds = 0;
    qint64 longestWaitUs = 0; // a datagram's, from arrival to read
};

// The engine's reads over `seconds` of traffic: woken at a datagram's
// arrival, or at the end of a hold, when it reads everything that arrived.
// An open stream sends every `everyUs`; a closed one sends its next
// datagram `answerUs` after the read that answered the last.
Outcome simulate(int everyUs, int answerUs, double seconds = 2)
{
    ReadPacing pacing;
    Outcome outcome;
    const qint64 end = qint64(seconds * 1e6);
    // Waits are counted once the first tenth has shown what the traffic is.
    const qint64 steadyFrom = end / 10;
    qint64 nextArrival = 1000;
    qint64 now = 0;
    int hold = 0;
    while (nextArrival < end) {
        now = hold > 0 ? now + hold : std::max(now, nextArrival);
        int datagrams = 0;
        while (nextArrival <= now) {
            if (nextArrival > steadyFrom)
                outcome.longestWaitUs = std::max(outcome.longestWaitUs, now - nextArrival);
            ++datagrams;
            nextArrival = everyUs > 0 ? nextArrival + everyUs : end + 1;
        }
        if (answerUs > 0 && datagrams > 0)
            nextArrival = now + answerUs;
        ++outcome.wakeUps;
        outcome.datagrams += datagrams;
        hold = pacing.holdAfterRead(now, datagrams);
        outcome.holds += hold > 0 ? 1 : 0;
        if (hold > ReadPacing::longestHoldUs)
            qFatal("hold of %d us", hold);
    }
    return outcome;
}

// Feeds `reads` reads of a stream every `everyUs`, as the engine reads it;
// returns the last hold.
int feedStream(ReadPacing &pacing, qint64 &now, int everyUs, int reads)
{
    int hold = 0;
    for (int read = 0; read < reads; ++read) {
        now += hold > 0 ? hold : everyUs;
        hold = pacing.holdAfterRead(now, hold > 0 ? std::max(1, hold / everyUs) : 1);
    }
    return hold;
}

} // namespace

class TestReadPacing : public QObject
{
    Q_OBJECT

private slots:
    void readsFollowTheTraffic_data()
    {
        QTest::addColumn<int>("everyUs");
        QTest::addColumn<int>("answerUs");
        QTest::addColumn<double>("leastPerWakeUp");
        QTest::addColumn<double>("mostPerWakeUp");
        QTest::addColumn<int>("longestWaitUs");
        // Datagrams of 1332 bytes.
        QTest::newRow("20 Mbit/s") << 533 << 0 << 2.3 << 4.0 << ReadPacing::longestHoldUs;
        QTest::newRow("200 Mbit/s") << 53 << 0 << 2.3 << 4.0 << 250;
        QTest::newRow("10 Mbit/s") << 1066 << 0 << 1.6 << 2.5 << ReadPacing::longestHoldUs;
        QTest::newRow("slower than the longest hold") << 2500 << 0 << 1.0 << 1.0 << 0;
        QTest::newRow("keepalives") << 1000000 << 0 << 1.0 << 1.0 << 0;
        // Each wait gathers one datagram only: held now and then.
        QTest::newRow("answered one at a time") << 0 << 100 << 0.9 << 1.0 << ReadPacing::longestHoldUs;
    }

    void readsFollowTheTraffic()
    {
        QFETCH(int, everyUs);
        QFETCH(int, answerUs);
        QFETCH(double, leastPerWakeUp);
        QFETCH(double, mostPerWakeUp);
        QFETCH(int, longestWaitUs);
        const Outcome outcome = simulate(everyUs, answerUs);
        const double perWakeUp = double(outcome.datagrams) / outcome.wakeUps;
        qInfo("%d datagrams in %d wake-ups (%.2f each), %d holds, longest wait %lld us", outcome.datagrams,
              outcome.wakeUps, perWakeUp, outcome.holds, outcome.longestWaitUs);
        QVERIFY2(perWakeUp >= leastPerWakeUp && perWakeUp <= mostPerWakeUp, qPrintable(QString::number(perWakeUp)));
        QVERIFY(outcome.longestWaitUs <= longestWaitUs);
        if (answerUs > 0)
            QVERIFY2(outcome.holds * 16 < outcome.wakeUps, qPrintable(QString::number(outcome.holds)));
    }

    void aStreamThatStopsIsNotHeldAgain()
    {
        ReadPacing pacing;
        qint64 now = 0;
        const int hold = feedStream(pacing, now, 533, 200);
        QVERIFY(hold > 0);
        // The hold's end finds nothing: the next datagram is read as soon as
        // it arrives.
        QCOMPARE(pacing.holdAfterRead(now + hold, 0), 0);
    }

    void aStreamThatSpeedsUpIsHeldShorterAtOnce()
    {
        // 20 Mbit/s, then 200: the first wait at the new rate gathers many
        // datagrams, and the next ones are short again.
        ReadPacing pacing;
        qint64 now = 0;
        int hold = feedStream(pacing, now, 533, 200);
        QVERIFY(hold > 1000);
        int longHolds = 0;
        for (int read = 0; read < 100; ++read) {
            now += hold > 0 ? hold : 53;
            hold = pacing.holdAfterRead(now, hold > 0 ? std::max(1, hold / 53) : 1);
            longHolds += hold > 300 ? 1 : 0;
        }
        QVERIFY2(longHolds <= 1, qPrintable(QString::number(longHolds)));
        QVERIFY(hold > 0 && hold < 250);
    }

    void aStreamAfterKeepalivesIsHeldSoon()
    {
        // An hour of keepalives, then the stream starts: held again within
        // a few datagrams.
        ReadPacing pacing;
        qint64 now = 0;
        for (int read = 0; read < 3600; ++read, now += 1000000)
            QCOMPARE(pacing.holdAfterRead(now, 1), 0);
        int reads = 0;
        while (pacing.holdAfterRead(now += 533, 1) == 0 && reads < 1000)
            ++reads;
        QVERIFY2(reads < 20, qPrintable(QString::number(reads)));
    }

    void anInterruptedReadStartsTheCountAfresh()
    {
        // A flood left the socket full 1 s after the stream's last read; the
        // read that empties it 500 us later measures from there, not from
        // the read before.
        ReadPacing pacing;
        qint64 now = 0;
        feedStream(pacing, now, 533, 200);
        pacing.readInterrupted(now + 1000000);
        const int hold = pacing.holdAfterRead(now + 1000500, 1);
        QVERIFY2(hold > 0 && hold <= ReadPacing::longestHoldUs, qPrintable(QString::number(hold)));
    }
};

QTEST_GUILESS_MAIN(TestReadPacing)
#include "tst_read_pacing.moc"
