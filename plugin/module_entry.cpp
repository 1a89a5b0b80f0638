// The module's entry points: what OBS looks up by name in the shared library.
// Everything the user sees lives in the dock; this file only creates it, hands
// it to the front end and takes it down again, and hooks it to the OBS log
// and to obs-websocket.

#include "libsrt_hold.h"
#include "libsrt_in_process.h"
#include "libsrt_notice.h"
#include "obs_log_sink.h"
#include "online_requests.h"
#include "plugin_constants.h"
#include "plugin_log.h"
#include "stats_vendor.h"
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
// Set by the post-load step, which registers for the front end's events.
bool followingFrontend = false;
// Set once the front end has announced OBS's exit: the other modules,
// obs-websocket among them, are all still loaded then.
bool exiting = false;

void onFrontendEvent(enum obs_frontend_event event, void *)
{
    if (event != OBS_FRONTEND_EVENT_EXIT)
        return;
    exiting = true;
    stats_vendor::close();
}

} // namespace

// obs-module.h declares the other seven; these two OBS expects every module
// to define itself.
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
    // A child of the dock: it goes with the dock, writing what it held back.
    new ObsLogSink(dock);
    // libobs's libavformat has brought its libsrt by now.
    std::vector<tavirel::plugin::LoadedLibsrt> libraries = tavirel::plugin::loadedLibsrts();
    // Also a child: it follows the dock's cameras.
    new LibsrtNotice(dock, tavirel::plugin::versionsOf(libraries));
    if (obs_frontend_add_dock_by_id(tavirel::plugin::dockId, tavirel::plugin::dockTitle, dock)) {
        // Released at the unload, which OBS runs only for a module that loaded.
        tavirel::plugin::libsrt_hold::take(std::move(libraries));
        return true;
    }

    tavirel_log_error("Dock konnte nicht hinzugefügt werden");
    delete dock.data();
    dock = nullptr;
    return false;
}

// obs-websocket takes vendors only once every module has loaded.
void obs_module_post_load(void)
{
    if (!dock)
        return;
    stats_vendor::open(dock);
    obs_frontend_add_event_callback(onFrontendEvent, nullptr);
    followingFrontend = true;
}

void obs_module_unload(void)
{
    if (followingFrontend) {
        obs_frontend_remove_event_callback(onFrontendEvent, nullptr);
        followingFrontend = false;
        // After the exit the vendor is closed already; without one,
        // obs-websocket may have gone before us and is not called.
        if (!exiting)
            stats_vendor::forget();
    }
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
    // The sources are gone by now, and with them every user of libsrt but us.
    tavirel::plugin::libsrt_hold::release();
    tavirel_log_info("Plugin sicher entladen");
}
