#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// The statistics signal file "tavirel-srtla-signal.json": one compact JSON
// object for programs outside OBS that follow the receiver.
namespace signal_file {

inline constexpr const char *fileName = "tavirel-srtla-signal.json";

// The folders it goes into, in writing order: "Tavirel" in the temporary
// folder, then the host's local application data folder.
QStringList folders();

QByteArray document(int groups, int paths, double megabitsPerSecond, qulonglong packets, qulonglong bytes,
                    qint64 timestampMs);

// Replaces the file in one folder as a whole, so that a reader sees the old
// document or the new one, never a part. Failures are silent.
void write(const QString &folder, const QByteArray &document);

// One statistics report: the folders (folders(), worked out by the caller)
// made afresh, as another program may have removed them, last one first,
// then the document written into each, in order.
void publish(const QStringList &folders, const QByteArray &document);

} // namespace signal_file
