// The statistics signal file for other programs.

#include "tavirel_dock.h"

void TavirelDock::updateStatistics(int groups, int paths, double megabitsPerSecond, qulonglong packets,
                                   qulonglong bytes)
{
    // Placeholder: the signal file "tavirel-srtla-signal.json" is written
    // here from each statistics report; that comes with the signal job.
    Q_UNUSED(groups)
    Q_UNUSED(paths)
    Q_UNUSED(megabitsPerSecond)
    Q_UNUSED(packets)
    Q_UNUSED(bytes)
}
