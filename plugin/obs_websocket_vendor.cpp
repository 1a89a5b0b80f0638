#include "obs_websocket_vendor.h"

#include <callback/calldata.h>
#include <obs.h>

namespace {

// A calldata that frees itself.
struct CallData
{
    CallData() { calldata_init(&data); }
    ~CallData() { calldata_free(&data); }
    CallData(const CallData &) = delete;
    CallData &operator=(const CallData &) = delete;

    calldata_t data;
};

} // namespace

bool ObsWebsocketVendor::open(const char *name)
{
    CallData handler;
    // Not found: obs-websocket is not loaded.
    if (!proc_handler_call(obs_get_proc_handler(), "obs_websocket_api_get_ph", &handler.data))
        return false;
    auto *found = static_cast<proc_handler_t *>(calldata_ptr(&handler.data, "ph"));
    if (!found)
        return false;

    CallData registration;
    calldata_set_string(&registration.data, "name", name);
    proc_handler_call(found, "vendor_register", &registration.data);
    vendor = calldata_ptr(&registration.data, "vendor");
    if (!vendor)
        return false;
    api = found;
    return true;
}

bool ObsWebsocketVendor::addRequest(const char *type, RequestHandler handler, void *context)
{
    if (!isOpen())
        return false;
    RequestCallback &callback = callbacks.emplace_back(RequestCallback{handler, context});
    CallData call;
    calldata_set_ptr(&call.data, "vendor", vendor);
    calldata_set_string(&call.data, "type", type);
    calldata_set_ptr(&call.data, "callback", &callback);
    if (!proc_handler_call(api, "vendor_request_register", &call.data) || !calldata_bool(&call.data, "success"))
        return false;
    requestTypes.emplace_back(type);
    return true;
}

bool ObsWebsocketVendor::emitEvent(const char *type, obs_data_t *data)
{
    if (!isOpen() || !data)
        return false;
    CallData call;
    calldata_set_ptr(&call.data, "vendor", vendor);
    calldata_set_string(&call.data, "type", type);
    calldata_set_ptr(&call.data, "data", data);
    return proc_handler_call(api, "vendor_event_emit", &call.data) && calldata_bool(&call.data, "success");
}

void ObsWebsocketVendor::close()
{
    if (!isOpen())
        return;
    for (const std::string &type : requestTypes) {
        CallData call;
        calldata_set_ptr(&call.data, "vendor", vendor);
        calldata_set_string(&call.data, "type", type.c_str());
        proc_handler_call(api, "vendor_request_unregister", &call.data);
    }
    forget();
}

void ObsWebsocketVendor::forget()
{
    requestTypes.clear();
    api = nullptr;
    vendor = nullptr;
}
