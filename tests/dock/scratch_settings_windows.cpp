#include "scratch_settings.h"

#include <QSettings>

// QSettings(organization, application) is always the registry here, whatever
// path or format is set: the key is emptied for the test and given back its
// values after it.
ScratchSettings::ScratchSettings(const QString &folder)
    : previousHome(qgetenv("HOME")), previousConfig(qgetenv("XDG_CONFIG_HOME"))
{
    qputenv("HOME", folder.toLocal8Bit());
    QSettings settings(QStringLiteral("Tavirel"), QStringLiteral("SRTLA OBS Plugin"));
    const QStringList keys = settings.allKeys();
    for (const QString &key : keys)
        saved.insert(key, settings.value(key));
    settings.clear();
}

ScratchSettings::~ScratchSettings()
{
    QSettings settings(QStringLiteral("Tavirel"), QStringLiteral("SRTLA OBS Plugin"));
    settings.clear();
    for (auto it = saved.cbegin(); it != saved.cend(); ++it)
        settings.setValue(it.key(), it.value());
    qputenv("HOME", previousHome);
}
