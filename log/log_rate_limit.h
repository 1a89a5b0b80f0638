#pragma once

// How many of the receiver's log lines reach a log (the dock's log box, the
// OBS log): per tag (the text before " | ") at most a few in any second; the
// rest are counted and summarised in one line a second after the first one
// held back. Free of OBS, of widgets and of any clock of its own: the caller
// passes the time, so tests drive it with theirs.

#include <QMap>
#include <QString>
#include <QStringList>

#include <deque>

class LogRateLimit
{
public:
    static constexpr int defaultLinesPerSecond = 5;

    // heldBackText: the summary after its tag, "%1" the count of lines held
    // back and "%2" the bound; each log says in its own words where they
    // did not go.
    explicit LogRateLimit(const QString &heldBackText, int linesPerSecond = defaultLinesPerSecond);

    // Whether `line` goes to the log at nowMs (a monotonic clock in ms). A
    // line held back is counted for its tag's summary.
    bool admit(const QString &line, qint64 nowMs);
    // The summaries due at nowMs, one line per tag whose first held-back
    // line is a second old or older; those counts start again from zero.
    QStringList dueSummaries(qint64 nowMs);
    // Every pending summary at once, due or not: the last words at unload.
    QStringList remainingSummaries();
    // When the next summary falls due, or -1 when nothing is held back.
    qint64 nextSummaryAt() const;

    // The line's tag: the text before the first " | ", empty without one.
    static QString tagOf(const QString &line);

private:
    struct TagState
    {
        // When the lines that passed within the last second passed.
        std::deque<qint64> passed;
        qint64 heldBack = 0;
        qint64 heldBackSince = 0;
    };

    QString summary(const QString &tag, qint64 count) const;

    QString heldBackText;
    int linesPerSecond;
    // Ordered, so that summaries of several tags come in one order.
    QMap<QString, TagState> tags;
};
