// A module for tests only: takes the dock id "tavirel-srtla-dock" before the
// real plug-in loads, so that the plug-in meets a front end that refuses its
// dock. OBS loads per-user plug-ins in folder order, hence the folder name
// "aaa-dock-thief".

#include <obs-frontend-api.h>
#include <obs-module.h>

#include <QLabel>

OBS_DECLARE_MODULE()

bool obs_module_load(void)
{
    auto *placeholder = new QLabel(QStringLiteral("dock thief"));
    if (!obs_frontend_add_dock_by_id("tavirel-srtla-dock", "Dock Thief", placeholder)) {
        delete placeholder;
        blog(LOG_WARNING, "[dock thief] could not take the dock id");
        return false;
    }
    blog(LOG_INFO, "[dock thief] took the dock id");
    return true;
}

void obs_module_unload(void)
{
    obs_frontend_remove_dock("tavirel-srtla-dock");
}
