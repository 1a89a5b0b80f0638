#pragma once

#include "engine_relay.h"
#include "load_run.h"

namespace bench {

struct StallResult
{
    int stallMs = 0;
    int grantedReceiveBuffer = 0;
    RunResult run;
};

// Steady traffic through the engine while its event loop is blocked once
// for stallMs (a timer whose slot sleeps, as a busy user-interface thread
// would): what the system's receive buffer could not hold is lost.
StallResult runStall(EngineRelay &engine, const PathSockets &paths, CountingListener &listener,
                     double megabitsPerSecond, int stallMs);

} // namespace bench
