#include "scratch_settings.h"

#include <QSettings>

ScratchSettings::ScratchSettings(const QString &folder)
    : previousHome(qgetenv("HOME")), previousConfig(qgetenv("XDG_CONFIG_HOME"))
{
    qputenv("HOME", folder.toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", (folder + QStringLiteral("/config")).toLocal8Bit());
    // Qt reads the environment for its settings paths only once per process.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, folder + QStringLiteral("/config"));
}

ScratchSettings::~ScratchSettings()
{
    qputenv("HOME", previousHome);
    qputenv("XDG_CONFIG_HOME", previousConfig);
}
