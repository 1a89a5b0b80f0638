#include "moblin_settings_link.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

QString moblinSettingsLink(const QString &appAddress)
{
    const QJsonObject stream{{QStringLiteral("name"), QStringLiteral("Tavirel SRTLA")},
                             {QStringLiteral("url"), appAddress}};
    const QJsonObject settings{{QStringLiteral("streams"), QJsonArray{stream}}};
    // Encoded whole: the address's own "?", "&" and "/" must not read as
    // parts of the link.
    const QByteArray blob = QJsonDocument(settings).toJson(QJsonDocument::Compact);
    return QStringLiteral("moblin://?") + QString::fromLatin1(QUrl::toPercentEncoding(QString::fromUtf8(blob)));
}
