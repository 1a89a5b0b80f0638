#include "rate_limited_log.h"

RateLimitedLog::RateLimitedLog(const QString &heldBackText, QObject *parent)
    : QObject(parent), limit(heldBackText)
{
    clock.start();
    summaryTimer.setSingleShot(true);
    connect(&summaryTimer, &QTimer::timeout, this, &RateLimitedLog::passDueSummaries);
}

void RateLimitedLog::add(const QString &line)
{
    if (limit.admit(line, clock.elapsed()))
        emit passed(line);
    else if (!summaryTimer.isActive())
        armSummaryTimer();
}

void RateLimitedLog::passRemainingSummaries()
{
    summaryTimer.stop();
    for (const QString &summary : limit.remainingSummaries())
        emit passed(summary);
}

void RateLimitedLog::passDueSummaries()
{
    for (const QString &summary : limit.dueSummaries(clock.elapsed()))
        emit passed(summary);
    armSummaryTimer();
}

void RateLimitedLog::armSummaryTimer()
{
    const qint64 due = limit.nextSummaryAt();
    if (due >= 0)
        summaryTimer.start(int(qMax<qint64>(0, due - clock.elapsed())));
}
