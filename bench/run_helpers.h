#pragma once

#include "counting_listener.h"
#include "load_run.h"
#include "path_sockets.h"
#include "relay.h"

#include <functional>
#include <string>

namespace bench {

// A progress line on stderr, with the seconds since the first one.
void progress(const std::string &line);

// One line about a run: relay, shape, rate, loss, p99.
std::string describe(const RunResult &run);

// Opens the relay, connects a shape's links to it (registering them where
// the relay needs that), runs `work` and closes the relay again; false when
// any of that failed.
bool withRelay(Relay &relay, const TrafficShape &shape, CountingListener &listener,
               const std::function<void(const PathSockets &)> &work);

} // namespace bench
