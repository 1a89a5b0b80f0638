#pragma once

// The statistics for obs-websocket's clients (NOALBS, scene switchers,
// overlays): the vendor "tavirel-srtla" answers the request "GetStats" with
// the dock's statistics document as its response data, and sends the same
// as the event "StatsUpdated" after each statistics report of the receiver.

class TavirelDock;

namespace stats_vendor {

// After all modules have loaded. Without obs-websocket it logs one line and
// the plug-in runs on as before.
void open(TavirelDock *dock);
// OBS is exiting, obs-websocket is still loaded: its requests are
// unregistered, and no event follows.
void close();
// Unload without an exit first: obs-websocket may be unloaded already, so
// it is not called again.
void forget();

} // namespace stats_vendor
