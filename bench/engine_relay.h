#pragma once

#include "bench_clock.h"
#include "relay.h"

#include "srtla_engine.h"

namespace bench {

// The engine under test, in the calling thread's event loop; the links
// register through its real socket.
class EngineRelay : public Relay
{
public:
    std::string name() const override { return "engine"; }
    bool open(uint16_t listenerPort) override;
    uint16_t inputPort() const override;
    std::string attach(const PathSockets &paths, CountingListener &sink) override;
    void close() override { engine.stop(); }
    int64_t cpuNs() const override;
    pid_t threadId() const override { return owner; }
    int grantedReceiveBuffer() const override { return engine.receiveBufferSize(); }

    SrtlaEngine &instance() { return engine; }

private:
    pid_t owner = currentThreadId();
    SrtlaEngine engine;
};

} // namespace bench
