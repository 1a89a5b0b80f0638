// The two timers: forgetting silent links and abandoned groups, and the
// once-a-second statistics.
#include "srtla_engine.h"
#include "srtla_group.h"

namespace {

// Both limits are exceeded strictly: at exactly 8000 ms a link or group still stays.
constexpr qint64 pathTimeoutMs = 8000;
constexpr qint64 groupTimeoutMs = 8000;

} // namespace

void SrtlaEngine::cleanupSessions()
{
    const qint64 now = elapsedMs();
    QList<QByteArray> expired;
    // A snapshot: the log lines below reach slots that might change the table.
    const QList<GroupPointer> snapshot = groups.values();
    for (const GroupPointer &group : snapshot) {
        // Collected first, since dropPath removes from the table this loop walks.
        QList<Endpoint> silent;
        for (auto path = group->paths.cbegin(); path != group->paths.cend(); ++path) {
            if (now - path->lastSeenMs > pathTimeoutMs)
                silent.append(path.key());
        }
        for (const Endpoint &endpoint : std::as_const(silent)) {
            dropPath(*group, endpoint);
            emit logMessage(
                tr("TIMEOUT | Weg %1:%2 entfernt").arg(hostText(endpoint.address)).arg(endpoint.port));
        }
        // Checked after the drops, so a group that just lost its last link can go in the same
        // sweep.
        if (group->paths.isEmpty() && now - group->lastActivityMs > groupTimeoutMs)
            expired.append(group->id);
    }
    // removeGroup looks each id up again, so one that a slot has already removed is passed over.
    for (const QByteArray &id : std::as_const(expired))
        removeGroup(id, tr("Timeout"));
}

void SrtlaEngine::publishStatistics()
{
    const qint64 now = elapsedMs();
    const quint64 byteDelta = bytesTotal - lastStatisticsBytes;
    // At least 1 ms, so two calls within one millisecond do not divide by zero.
    const qint64 timeDelta = qMax<qint64>(now - lastStatisticsMs, 1);
    // Bytes per millisecond to megabits per second: 1250000 bytes in 1000 ms give 10.
    const double megabitsPerSecond = double(byteDelta) * 8.0 * 1000.0 / (double(timeDelta) * 1000000.0);

    int paths = 0;
    for (const GroupPointer &group : std::as_const(groups)) {
        paths += int(group->paths.size());
        // Runs before the signal, so slots find the groups' rates already brought up to this tick.
        markRates(*group, now);
    }

    emit statisticsChanged(int(groups.size()), paths, megabitsPerSecond, packetsTotal, bytesTotal);
    lastStatisticsBytes = bytesTotal;
    lastStatisticsMs = now;
}
