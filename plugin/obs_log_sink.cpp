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

ObsLogSink::ObsLogSink(TavirelDock *dock)
    : QObject(dock), log(tr("%1 weitere Zeilen nicht ins OBS-Log geschrieben (mehr als %2 pro Sekunde)"))
{
    connect(&log, &RateLimitedLog::passed, this, &writeToObsLog);
    connect(dock, &TavirelDock::logLineAdded, &log, &RateLimitedLog::add);
}

ObsLogSink::~ObsLogSink()
{
    log.passRemainingSummaries();
}
