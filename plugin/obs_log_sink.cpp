#include "obs_log_sink.h"

#include "plugin_log.h"
#include "tavirel_dock.h"

namespace {

void writeToObsLog(const QString &line)
{
    const QByteArray text = line.toUtf8();
    // What went wrong stands out when support reads the log.
    if (LogRateLimit::tagOf(line) == QLatin1String("FEHLER"))
        tavirel_log_warning("%s", text.constData());
    else
        tavirel_log_info("%s", text.constData());
}

} // namespace

ObsLogSink::ObsLogSink(TavirelDock *dock) : QObject(dock)
{
    clock.start();
    summaryTimer.setSingleShot(true);
    connect(&summaryTimer, &QTimer::timeout, this, &ObsLogSink::writeDueSummaries);
    connect(dock, &TavirelDock::logLineAdded, this, &ObsLogSink::writeLine);
}

ObsLogSink::~ObsLogSink()
{
    for (const QString &summary : limit.remainingSummaries())
        writeToObsLog(summary);
}

void ObsLogSink::writeLine(const QString &line)
{
    if (limit.admit(line, clock.elapsed()))
        writeToObsLog(line);
    else if (!summaryTimer.isActive())
        armSummaryTimer();
}

void ObsLogSink::writeDueSummaries()
{
    for (const QString &summary : limit.dueSummaries(clock.elapsed()))
        writeToObsLog(summary);
    armSummaryTimer();
}

void ObsLogSink::armSummaryTimer()
{
    const qint64 due = limit.nextSummaryAt();
    if (due >= 0)
        summaryTimer.start(int(qMax<qint64>(0, due - clock.elapsed())));
}
