/*
 * Feeds LogRateLimit arrival times that are plain numbers, so no test waits for a real clock.
 * `transcript` plays the log's sink: before each line it collects the summaries due by then, and
 * only afterwards offers the line to `admit`. Small cases compare the whole transcript, floods are
 * checked by their properties, and the last test empties the limiter before its summaries are due.
 * Times never run backwards within a test.
 */
#include "log_rate_limit.h"

#include <QRegularExpression>
#include <QTest>

#include <limits>
#include <utility>
#include <vector>

namespace {

struct Line
{
    // Milliseconds on the test's own clock; the limiter's second is 1000 of them.
    qint64 at;
    QString text;
};

// The OBS log's words for what it held back.
const QString heldBackText = QStringLiteral("%1 weitere Zeilen nicht ins OBS-Log geschrieben (mehr als %2 pro Sekunde)");

// Builds the summary expected for one tag: held("REG1", 3, 2) starts with "REG1 | 3 weitere
// Zeilen" and names 2 as the bound. Lines without a tag get no prefix.
QString held(const QString &tag, int count, int bound)
{
    const QString text = heldBackText.arg(count).arg(bound);
    return tag.isEmpty() ? text : tag + QStringLiteral(" | ") + text;
}

// The flood test splits this again at the first space, so the text itself may contain spaces.
QString entry(qint64 at, const QString &text)
{
    return QStringLiteral("%1 %2").arg(at).arg(text);
}

// What reaches the log, as "time line", when the lines arrive at their times
// and a timer writes each summary when it falls due, as the OBS log's sink
// does; the clock runs on after the last line until nothing is held back.
QStringList transcript(LogRateLimit &limit, const std::vector<Line> &lines)
{
    QStringList written;
    // Ends only because `dueSummaries` moves `nextSummaryAt` on, down to -1 when nothing is held
    // back; a due time that stayed put would hang the test.
    auto writeSummariesUntil = [&](qint64 now) {
        for (qint64 due = limit.nextSummaryAt(); due >= 0 && due <= now; due = limit.nextSummaryAt()) {
            for (const QString &summary : limit.dueSummaries(due))
                written.append(entry(due, summary));
        }
    };
    for (const Line &line : lines) {
        // Before `admit`, so that a summary due at 1001 stands ahead of a line from 1500. One due
        // at exactly the line's time goes first as well.
        writeSummariesUntil(line.at);
        if (limit.admit(line.text, line.at))
            written.append(entry(line.at, line.text));
    }
    // The maximum is only compared with due times and never reaches the limiter, so nothing can
    // overflow.
    writeSummariesUntil(std::numeric_limits<qint64>::max());
    return written;
}

std::vector<Line> repeated(const QString &text, qint64 from, qint64 every, int count)
{
    std::vector<Line> lines;
    for (int i = 0; i < count; ++i)
        lines.push_back({from + i * every, text});
    return lines;
}

} // namespace

// QTest needs this to carry the vector in a data column; it has to stand outside the namespace.
Q_DECLARE_METATYPE(std::vector<Line>)

class TestLogRateLimit : public QObject
{
    Q_OBJECT

private slots:
    void writesWhatTheBoundAllows_data()
    {
        QTest::addColumn<int>("bound");
        QTest::addColumn<std::vector<Line>>("lines");
        QTest::addColumn<QStringList>("written");

        const QString reg1 = QStringLiteral("REG1 | Neue Gruppe a1b2c3d4e5f6 von 127.0.0.1:4000");
        const QString error = QStringLiteral("FEHLER | SRTLA-Port 5000: Address in use");
        const QString srt = QStringLiteral("SRT | Gruppe a1b2c3d4e5f6: Listener antwortet nicht");

        // The line at 1000 passes with a bound of 3 because the one at 0 is exactly 1000 ms old
        // and no longer counts; 1010 and 1020 follow in the same way.
        QTest::newRow("under the bound every line passes")
            << 3 << std::vector<Line>{{0, reg1}, {10, reg1}, {20, reg1}, {1000, reg1}, {1010, reg1}, {1020, reg1}}
            << QStringList{entry(0, reg1),    entry(10, reg1),   entry(20, reg1),
                           entry(1000, reg1), entry(1010, reg1), entry(1020, reg1)};
        // Lines arrive at 0 to 4. The first two pass, 2, 3 and 4 are held back, and the summary of
        // 3 falls due at 2 + 1000.
        QTest::newRow("a burst: the bound, then one summary a second after the first line held back")
            << 2 << repeated(reg1, 0, 1, 5)
            << QStringList{entry(0, reg1), entry(1, reg1), entry(1002, held(QStringLiteral("REG1"), 3, 2))};
        // Lines without a tag share one bound among themselves, so the one at 6 is held back. SRT
        // came once and gets no summary.
        QTest::newRow("tags are bounded each on their own")
            << 1
            << std::vector<Line>{{0, reg1}, {1, reg1}, {2, error}, {3, srt}, {4, error},
                                 {5, QStringLiteral("ohne Kennung")}, {6, QStringLiteral("noch eine")}}
            << QStringList{entry(0, reg1),
                           entry(2, error),
                           entry(3, srt),
                           entry(5, QStringLiteral("ohne Kennung")),
                           entry(1001, held(QStringLiteral("REG1"), 1, 1)),
                           entry(1004, held(QStringLiteral("FEHLER"), 1, 1)),
                           entry(1006, held(QString(), 1, 1))};
        // A fixed second from 1000 would let 1000 and 1050 through as well:
        // four lines within 150 ms.
        QTest::newRow("a sliding second: no double burst at a second's edge")
            << 2 << std::vector<Line>{{900, reg1}, {950, reg1}, {1000, reg1}, {1050, reg1}, {1900, reg1}, {1950, reg1}}
            << QStringList{entry(900, reg1), entry(950, reg1), entry(1900, reg1), entry(1950, reg1),
                           entry(2000, held(QStringLiteral("REG1"), 2, 2))};
        QTest::newRow("lines held back after a summary are counted afresh")
            << 1 << std::vector<Line>{{0, reg1}, {1, reg1}, {2, reg1}, {1500, reg1}, {1600, reg1}}
            << QStringList{entry(0, reg1), entry(1001, held(QStringLiteral("REG1"), 2, 1)), entry(1500, reg1),
                           entry(2600, held(QStringLiteral("REG1"), 1, 1))};
    }

    void writesWhatTheBoundAllows()
    {
        QFETCH(int, bound);
        QFETCH(std::vector<Line>, lines);
        QFETCH(QStringList, written);
        LogRateLimit limit(heldBackText, bound);
        QCOMPARE(transcript(limit, lines), written);
        QCOMPARE(limit.nextSummaryAt(), qint64(-1));
    }

    void aFloodGivesTheBoundAndOneSummaryPerSecond_data()
    {
        QTest::addColumn<int>("bound");
        QTest::addColumn<qint64>("everyMs");
        QTest::addColumn<int>("count");

        QTest::newRow("5 per second, a line every millisecond for 10 s") << 5 << qint64(1) << 10000;
        // An interval of 0 stands for 20 lines sharing each millisecond: 60000 / 20 = 3000 ms.
        QTest::newRow("5 per second, 20 lines in each millisecond for 3 s") << 5 << qint64(0) << 60000;
        QTest::newRow("3 per second, a line every 7 ms for 20 s") << 3 << qint64(7) << 2858;
    }

    void aFloodGivesTheBoundAndOneSummaryPerSecond()
    {
        QFETCH(int, bound);
        QFETCH(qint64, everyMs);
        QFETCH(int, count);
        const QString line = QStringLiteral("REG1 | Neue Gruppe a1b2c3d4e5f6 von 127.0.0.1:4000");
        std::vector<Line> lines;
        // With 20 lines to the millisecond, i = 19 still arrives at 0 and i = 20 at 1.
        for (int i = 0; i < count; ++i)
            lines.push_back({everyMs > 0 ? i * everyMs : i / 20, line});
        const qint64 floodEnd = lines.back().at;

        LogRateLimit limit(heldBackText, bound);
        const QStringList written = transcript(limit, lines);

        std::vector<qint64> passed;
        std::vector<std::pair<qint64, int>> summaries;
        // Anchored at both ends and holding the bound, so only a complete summary matches; the
        // group captures its count.
        const QRegularExpression summary(QStringLiteral("^REG1 \\| (\\d+) weitere Zeilen nicht ins OBS-Log "
                                                        "geschrieben \\(mehr als %1 pro Sekunde\\)$")
                                             .arg(bound));
        for (const QString &entry : written) {
            const qint64 at = entry.section(QLatin1Char(' '), 0, 0).toLongLong();
            const QString text = entry.section(QLatin1Char(' '), 1);
            const QRegularExpressionMatch match = summary.match(text);
            if (match.hasMatch())
                summaries.emplace_back(at, match.captured(1).toInt());
            else if (text == line)
                passed.push_back(at);
            else
                QFAIL(qPrintable(QStringLiteral("unexpected line: ") + entry));
        }

        // Never more than the bound within any second.
        for (size_t i = size_t(bound); i < passed.size(); ++i)
            QVERIFY2(passed[i] - passed[i - size_t(bound)] >= 1000,
                     qPrintable(QStringLiteral("%1 lines within %2 ms").arg(bound + 1).arg(passed[i] - passed[i - size_t(bound)])));
        // The flood is never silent for long: a summary about once a second,
        // the last one after the flood has stopped.
        QVERIFY(!summaries.empty());
        // The first `bound` lines pass, so lines[bound] is the first held back: with 5 per second
        // and a line every millisecond it comes at 5, and its summary at 1005.
        QCOMPARE(summaries.front().first, lines[size_t(bound)].at + 1000);
        // A new summary starts with the next line held back. At 7 ms and a bound of 3, the first
        // comes at 1021, the line at 1022 is held back, and the next summary comes at 2022: 1001
        // ms apart.
        for (size_t i = 1; i < summaries.size(); ++i) {
            const qint64 gap = summaries[i].first - summaries[i - 1].first;
            QVERIFY2(gap >= 1000 && gap <= 1000 + everyMs + 1, qPrintable(QStringLiteral("summaries %1 ms apart").arg(gap)));
        }
        QVERIFY(summaries.back().first > floodEnd);
        QVERIFY(summaries.back().first <= floodEnd + 1000);
        // Nothing lost without a word.
        qint64 summarised = 0;
        for (const auto &s : summaries)
            summarised += s.second;
        QCOMPARE(qint64(passed.size()) + summarised, qint64(count));
    }

    void remainingSummariesTellEverythingStillHeldBack()
    {
        LogRateLimit limit(heldBackText, 1);
        for (qint64 at = 0; at < 3; ++at)
            limit.admit(QStringLiteral("REG1 | Neue Gruppe"), at);
        limit.admit(QStringLiteral("FEHLER | eins"), 3);
        limit.admit(QStringLiteral("FEHLER | zwei"), 4);
        limit.admit(QStringLiteral("SRT | einzeln"), 5);
        // Not due yet: at unload they are written all the same.
        QCOMPARE(limit.dueSummaries(500), QStringList());
        // The order counts in this comparison: FEHLER comes first although REG1 was held back
        // earlier.
        QCOMPARE(limit.remainingSummaries(),
                 QStringList({held(QStringLiteral("FEHLER"), 1, 1), held(QStringLiteral("REG1"), 2, 1)}));
        // Handing out the remaining summaries also clears them, so none is written twice.
        QCOMPARE(limit.nextSummaryAt(), qint64(-1));
        QCOMPARE(limit.remainingSummaries(), QStringList());
    }
};

// Needs no application object, as no timer or event loop runs here.
QTEST_APPLESS_MAIN(TestLogRateLimit)
#include "tst_log_rate_limit.moc"
