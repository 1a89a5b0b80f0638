#pragma once

// The dock's log lines ("REG1 | ...", "FEHLER | ...") in the OBS log, so that
// a user's log file tells what the receiver did; rate-bounded per tag, with
// a summary for what was held back.

#include "rate_limited_log.h"

#include <QObject>

class TavirelDock;

class ObsLogSink : public QObject
{
    Q_OBJECT

public:
    // Follows the dock's log and goes with the dock.
    explicit ObsLogSink(TavirelDock *dock);
    // Writes the counts still held back: nothing is dropped without a word.
    ~ObsLogSink() override;

private:
    RateLimitedLog log;
};
