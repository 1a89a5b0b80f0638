#include "libsrt_notice.h"

#include "libsrt_version.h"
#include "plugin_log.h"
#include "tavirel_dock.h"

using namespace tavirel::plugin;

LibsrtNotice::LibsrtNotice(TavirelDock *dock, const std::vector<int> &versions) : QObject(dock), dock(dock)
{
    // None found (a static libsrt): nothing to say, and nothing to warn of
    // that could be told apart from a sound one.
    const int version = libsrtVersionToReport(versions);
    if (version == 0)
        return;
    const QString text = libsrtVersionText(version);
    tavirel_log_info("OBS | libsrt %s", text.toUtf8().constData());
    if (!libsrtClosesEverySource(version))
        return;
    faultyVersion = text;
    connect(dock, &TavirelDock::camerasChanged, this, &LibsrtNotice::followCameras);
    followCameras();
}

void LibsrtNotice::followCameras()
{
    // Only a further camera makes a second SRT source: one phone loses
    // nothing to this libsrt.
    const bool cameras = !dock->cameraRoutes().isEmpty();
    if (cameras && !warned)
        tavirel_log_warning("OBS | libsrt %s in diesem OBS: schließt eine SRT-Quelle, brechen alle anderen "
                            "mit ab. Für mehrere Kameras OBS aktualisieren",
                            faultyVersion.toUtf8().constData());
    warned = cameras;
    dock->showLibsrtFault(cameras ? faultyVersion : QString());
}
