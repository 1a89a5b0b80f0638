#include "stats_vendor.h"

#include "obs_websocket_vendor.h"
#include "plugin_log.h"
#include "tavirel_dock.h"

#include <obs.hpp>

#include <QByteArray>
#include <QObject>

#include <mutex>

namespace {

constexpr const char *vendorName = "tavirel-srtla";
constexpr const char *statsRequest = "GetStats";
constexpr const char *statsEvent = "StatsUpdated";

// The document as the user-interface thread last read it from the dock.
// obs-websocket's threads read only this copy: a request waits for no other
// thread and cannot reach the dock, not even while it is being destroyed.
class DocumentSnapshot
{
public:
    void set(const QByteArray &document)
    {
        const std::lock_guard<std::mutex> lock(mutex);
        current = document;
    }
    QByteArray get() const
    {
        const std::lock_guard<std::mutex> lock(mutex);
        return current;
    }

private:
    mutable std::mutex mutex;
    QByteArray current;
};

// Static storage: a request still running when the module unloads finds
// them whole.
DocumentSnapshot snapshot;
ObsWebsocketVendor vendor;
QMetaObject::Connection reports;

// On an obs-websocket thread: the document's members become the response's.
void answerGetStats(obs_data_t *, obs_data_t *response, void *)
{
    const QByteArray document = snapshot.get();
    OBSDataAutoRelease data = obs_data_create_from_json(document.constData());
    if (data)
        obs_data_apply(response, data);
}

void publish(const TavirelDock *dock)
{
    const QByteArray document = dock->statsDocument();
    snapshot.set(document);
    OBSDataAutoRelease data = obs_data_create_from_json(document.constData());
    vendor.emitEvent(statsEvent, data);
}

} // namespace

namespace stats_vendor {

void open(TavirelDock *dock)
{
    // Before the request exists, so that it never reads an empty document.
    snapshot.set(dock->statsDocument());
    if (!vendor.open(vendorName)) {
        tavirel_log_info("obs-websocket nicht verfügbar: keine Statistik über obs-websocket");
        return;
    }
    if (!vendor.addRequest(statsRequest, answerGetStats, nullptr)) {
        tavirel_log_warning("obs-websocket: Anfrage %s nicht registriert", statsRequest);
        vendor.close();
        return;
    }
    reports = QObject::connect(dock, &TavirelDock::statisticsReported, dock, [dock] { publish(dock); });
    tavirel_log_info("obs-websocket: Vendor %s mit Anfrage %s und Ereignis %s registriert", vendorName,
                     statsRequest, statsEvent);
}

void close()
{
    QObject::disconnect(reports);
    vendor.close();
}

void forget()
{
    QObject::disconnect(reports);
    vendor.forget();
}

} // namespace stats_vendor
