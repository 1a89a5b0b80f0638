// The module's entry points: what OBS looks up by name in the shared library.
// Everything the user sees lives in the dock; this file only creates it, hands
// it to the front end and takes it down again.

#include "online_requests.h"
#include "plugin_constants.h"
#include "plugin_log.h"
#include "tavirel_constants.h"
#include "tavirel_dock.h"

#include <QPointer>

#include <obs-frontend-api.h>
#include <obs-module.h>
#include <util/text-lookup.h>

namespace {

// Touched only by the entry points, which OBS calls on its main thread.
obs_module_t *moduleHandle = nullptr;
lookup_t *localeLookup = nullptr;
// Owned by the module only between creation and a successful registration;
// afterwards the front end owns the widget. Guarded: OBS 30 destroys its
// docks with the main window, before it unloads the modules.
QPointer<TavirelDock> dock;

} // namespace

// obs-module.h declares the other six; these two OBS expects every module to
// define itself.
MODULE_EXPORT void obs_module_set_pointer(obs_module_t *module);
MODULE_EXPORT uint32_t obs_module_ver(void);

void obs_module_set_pointer(obs_module_t *module)
{
    moduleHandle = module;
}

uint32_t obs_module_ver(void)
{
    return LIBOBS_API_VER;
}

// libobs's helpers (obs_module_file and friends) ask for the current module.
obs_module_t *obs_current_module(void)
{
    return moduleHandle;
}

void obs_module_set_locale(const char *locale)
{
    if (localeLookup)
        text_lookup_destroy(localeLookup);
    localeLookup = obs_module_load_locale(moduleHandle, tavirel::plugin::defaultLocale, locale);
}

void obs_module_free_locale(void)
{
    text_lookup_destroy(localeLookup);
    localeLookup = nullptr;
}

bool obs_module_get_string(const char *lookupString, const char **translatedString)
{
    return text_lookup_getstr(localeLookup, lookupString, translatedString);
}

const char *obs_module_description(void)
{
    return tavirel::plugin::moduleDescription;
}

bool obs_module_load(void)
{
    tavirel_log_info("Plugin %s wird geladen", tavirel::pluginVersion);

    dock = new TavirelDock();
    if (obs_frontend_add_dock_by_id(tavirel::plugin::dockId, tavirel::plugin::dockTitle, dock))
        return true;

    tavirel_log_error("Dock konnte nicht hinzugefügt werden");
    delete dock.data();
    dock = nullptr;
    return false;
}

void obs_module_unload(void)
{
    // The engine goes down while the dock still exists and no longer reports
    // to it.
    if (dock)
        dock->shutdown();
    // An online request still on Qt's thread pool runs the module's code,
    // which may be unmapped once this returns: end it, waiting at most as
    // long as its own time-outs allow, also when the dock is gone already.
    // Before the removal, so that no reply is posted while the dock is being
    // destroyed; pending ones go with it.
    tavirel::online::finishRequests();
    if (dock)
        obs_frontend_remove_dock(tavirel::plugin::dockId);
    dock = nullptr;
    tavirel_log_info("Plugin sicher entladen");
}
