#pragma once

#include "relay.h"

#include <atomic>
#include <thread>

namespace bench {

// The baseline: one thread, a blocking recv on the input socket and a send
// on a socket connected to the listener, nothing else.
class BlockingRelay : public Relay
{
public:
    ~BlockingRelay() override;

    std::string name() const override { return "blocking relay"; }
    bool open(uint16_t listenerPort) override;
    uint16_t inputPort() const override;
    void close() override;
    int64_t cpuNs() const override;
    pid_t threadId() const override { return tid.load(); }
    int grantedReceiveBuffer() const override { return granted; }

private:
    void loop();

    int input = -1;
    int output = -1;
    int granted = 0;
    std::atomic<bool> stopping{false};
    std::atomic<pid_t> tid{0};
    std::thread thread;
};

} // namespace bench
