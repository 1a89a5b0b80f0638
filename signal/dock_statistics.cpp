// Every statistics report of the engine goes into the signal file, the only
// place the figures go.

#include "signal_file.h"
#include "tavirel_dock.h"

#include <QDateTime>

void TavirelDock::updateStatistics(int groups, int paths, double megabitsPerSecond, qulonglong packets,
                                   qulonglong bytes)
{
    signalFileWriter.publish(signal_file::folders(),
                             signal_file::document(groups, paths, megabitsPerSecond, packets, bytes,
                                                   QDateTime::currentMSecsSinceEpoch()));
}
