#include "signal_file.h"

#include "tavirel_constants.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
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
    QSaveFile file(QDir(folder).filePath(QString::fromLatin1(fileName)));
    if (!file.open(QIODevice::WriteOnly))
        return;
    file.write(document);
    file.commit();
}

void publish(const QByteArray &document)
{
    const QStringList both = folders();
    QDir().mkpath(both.at(1));
    QDir().mkpath(both.at(0));
    for (const QString &folder : both)
        write(folder, document);
}

} // namespace signal_file
