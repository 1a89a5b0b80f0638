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

// One statistics report: both folders made afresh (another program may have
// removed them), then the document written into each, in folders() order.
void publish(const QByteArray &document);

} // namespace signal_file
