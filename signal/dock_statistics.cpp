// Every statistics report of the engine goes into the signal file, the only
// place the figures go.

#include "signal_file.h"
#include "tavirel_dock.h"

#include <QDateTime>
#include <QDir>

void TavirelDock::updateStatistics(int groups, int paths, double megabitsPerSecond, qulonglong packets,
                                   qulonglong bytes)
{
    const QStringList folders = signal_file::folders();
    // Created afresh each time: another program may have removed them.
    QDir().mkpath(folders.at(1));
    QDir().mkpath(folders.at(0));
    const QByteArray document = signal_file::document(groups, paths, megabitsPerSecond, packets, bytes,
                                                      QDateTime::currentMSecsSinceEpoch());
    for (const QString &folder : folders)
        signal_file::write(folder, document);
}
