#pragma once

// A vendor of obs-websocket 5: requests and events of the plug-in's own that
// obs-websocket's clients reach with CallVendorRequest and the Vendors event
// subscription. obs-websocket offers this through libobs procedures: the
// global procedure "obs_websocket_api_get_ph" hands out its own procedure
// handler, whose procedures register the vendor and its requests and emit
// its events. Every call into obs-websocket sits in this class.

#include <callback/proc.h>
#include <obs-data.h>

#include <list>
#include <string>

class ObsWebsocketVendor
{
public:
    // Runs on one of obs-websocket's threads: it must not wait for the
    // user-interface thread, nor touch its objects.
    using RequestHandler = void (*)(obs_data_t *request, obs_data_t *response, void *context);

    ObsWebsocketVendor() = default;
    ObsWebsocketVendor(const ObsWebsocketVendor &) = delete;
    ObsWebsocketVendor &operator=(const ObsWebsocketVendor &) = delete;

    // Registers the vendor; false when obs-websocket is not loaded or
    // refuses the name. Only after all modules have loaded (post load).
    bool open(const char *name);
    bool isOpen() const { return vendor != nullptr; }
    bool addRequest(const char *type, RequestHandler handler, void *context);
    bool emitEvent(const char *type, obs_data_t *data);
    // Unregisters the requests: obs-websocket answers them itself from now
    // on and nothing here calls it again.
    void close();
    // Drops the handles without a call, for when obs-websocket may be gone.
    void forget();

private:
    // What obs-websocket reads behind a request's "callback" pointer.
    struct RequestCallback
    {
        RequestHandler handler;
        void *context;
    };

    proc_handler_t *api = nullptr;
    void *vendor = nullptr;
    // Lists: the addresses handed to obs-websocket stay valid.
    std::list<RequestCallback> callbacks;
    std::list<std::string> requestTypes;
};
