// Every statistics report of the engine goes into the signal file, the only
// place the figures go.

#include "signal_file.h"
#include "tavirel_dock.h"

#include <QDateTime>

void TavirelDock::updateStatistics(int groups, int paths, double megabitsPerSecond, qulonglong packets,
                                   qulonglong bytes)
{
    signal_file::publish(signal_file::document(groups, paths, megabitsPerSecond, packets, bytes,
                                               QDateTime::currentMSecsSinceEpoch()));
}
