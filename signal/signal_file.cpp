#include "signal_file.h"

#include "file_replace.h"
#include "tavirel_constants.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QStandardPaths>

namespace signal_file {

QStringList folders()
{
    return {QDir(QDir::tempPath()).filePath(QStringLiteral("Tavirel")),
            QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation)};
}

QByteArray document(int groups, int paths, double megabitsPerSecond, qulonglong packets, qulonglong bytes,
                    qint64 timestampMs)
{
    const QJsonObject object{
        {QStringLiteral("bitrate_mbps"), megabitsPerSecond},
        {QStringLiteral("bytes_total"), double(bytes)},
        {QStringLiteral("groups"), groups},
        {QStringLiteral("packets"), double(packets)},
        {QStringLiteral("paths"), paths},
        {QStringLiteral("product"), QStringLiteral("tavirel-srtla")},
        {QStringLiteral("source"), QString::fromUtf8(tavirel::sourceName)},
        {QStringLiteral("timestamp_ms"), double(timestampMs)},
    };
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

void write(const QString &folder, const QByteArray &document)
{
    const QString target = QDir(folder).filePath(QString::fromLatin1(fileName));
    // The document goes into a file of its own beside the target first, under
    // a name no other writer (a second OBS) picks, and replaces the target
    // once complete.
    QFile next(target + QLatin1Char('.') + QString::number(QRandomGenerator::global()->generate64(), 36));
    if (!next.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        return;
    const bool written = next.write(document) == document.size();
    next.close();
    // No sync to disk: while a recording keeps the disk busy a sync takes
    // long, and OBS's exit waits for the write under way. The replace alone
    // keeps readers to whole documents; a crash of the machine may cost the
    // latest once-a-second snapshot.
    if (!written || next.error() != QFileDevice::NoError
        || !file_replace::replace(next.filesystemFileName(), QFileInfo(target).filesystemFilePath()))
        next.remove();
}

void publish(const QStringList &folders, const QByteArray &document)
{
    for (auto folder = folders.crbegin(); folder != folders.crend(); ++folder)
        QDir().mkpath(*folder);
    for (const QString &folder : folders)
        write(folder, document);
}

} // namespace signal_file
