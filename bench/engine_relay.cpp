/*
 * Fits the engine to the relay interface, with its event loop served by the thread that calls in
 * here.
 */
#include "engine_relay.h"

#include "bench_clock.h"
#include "engine_probe.h"
#include "event_pump.h"
#include "sender_registration.h"

namespace bench {

bool EngineRelay::open(uint16_t listenerPort)
{
    return engine.start(0, QHostAddress::LocalHost, listenerPort);
}

uint16_t EngineRelay::inputPort() const
{
    return SrtlaEngineProbe::localPort(engine);
}

std::string EngineRelay::attach(const PathSockets &paths, CountingListener &sink)
{
    std::string error;
    // The links talk to the engine, which answers from this thread's event loop, so they need a
    // helper thread.
    runWhilePumping([&] {
        error = registerPaths(paths);
        if (error.empty())
            error = dialPaths(paths, sink);
    });
    return error;
}

int64_t EngineRelay::cpuNs() const
{
    // Reads the caller's clock: call it from the engine's thread.
    return threadCpuNs();
}

} // namespace bench
