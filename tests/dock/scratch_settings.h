#pragma once

#include <QString>
#include <QVariantMap>

// The dock's settings (QSettings "Tavirel"/"SRTLA OBS Plugin") kept apart from
// the developer's own for as long as the object lives: in a scratch folder
// where they are files, emptied and restored afterwards where they are not
// (the registry on Windows).
class ScratchSettings
{
public:
    explicit ScratchSettings(const QString &folder);
    ~ScratchSettings();
    ScratchSettings(const ScratchSettings &) = delete;
    ScratchSettings &operator=(const ScratchSettings &) = delete;

private:
    QByteArray previousHome;
    QByteArray previousConfig;
    QVariantMap saved;
};
