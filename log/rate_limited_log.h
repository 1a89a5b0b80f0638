#pragma once

// A log that follows the receiver's lines within LogRateLimit's bound, on
// the thread's own clock: a line passes at once or is counted, and a timer
// passes each summary when it falls due, also after the lines have stopped.

#include "log_rate_limit.h"

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

class RateLimitedLog : public QObject
{
    Q_OBJECT

public:
    // heldBackText as for LogRateLimit.
    explicit RateLimitedLog(const QString &heldBackText, QObject *parent = nullptr);

    // Passes every count still held back, due or not: nothing goes without
    // a word when the log's owner goes.
    void passRemainingSummaries();

public slots:
    void add(const QString &line);

signals:
    // A line within the bound, or a summary of lines held back.
    void passed(const QString &line);

private:
    void passDueSummaries();
    void armSummaryTimer();

    LogRateLimit limit;
    QElapsedTimer clock;
    QTimer summaryTimer;
};
