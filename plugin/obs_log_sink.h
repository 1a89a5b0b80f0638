#pragma once

// The dock's log lines ("REG1 | ...", "FEHLER | ...") in the OBS log, so that
// a user's log file tells what the receiver did; rate-bounded per tag, with
// a summary for what was held back.

#include "log_rate_limit.h"

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

class TavirelDock;

class ObsLogSink : public QObject
{
    Q_OBJECT

public:
    // Follows the dock's log and goes with the dock.
    explicit ObsLogSink(TavirelDock *dock);
    // Writes the counts still held back: nothing is dropped without a word.
    ~ObsLogSink() override;

private slots:
    void writeLine(const QString &line);
    void writeDueSummaries();

private:
    void armSummaryTimer();

    LogRateLimit limit;
    QElapsedTimer clock;
    // Fires when the next summary is due, also when the lines have stopped.
    QTimer summaryTimer;
};
