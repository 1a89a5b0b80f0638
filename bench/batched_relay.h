#pragma once

#include "bench_clock.h"
#include "relay.h"

#include <QSocketNotifier>

#include <memory>

namespace bench {

// What an event-loop relay costs when it reads and writes the native socket
// in batches: a QSocketNotifier on a plain socket, recvmmsg of up to 64
// datagrams (with their sources) per call and one sendmmsg onwards. Not the
// engine: a yardstick for how far a leaner receive path could take it.
class BatchedRelay : public Relay
{
public:
    ~BatchedRelay() override;

    std::string name() const override { return "batched relay"; }
    bool open(uint16_t listenerPort) override;
    uint16_t inputPort() const override;
    void close() override;
    int64_t cpuNs() const override { return threadCpuNs(); }
    pid_t threadId() const override { return owner; }
    int grantedReceiveBuffer() const override { return granted; }

private:
    void drain();

    pid_t owner = currentThreadId();
    int input = -1;
    int output = -1;
    int granted = 0;
    std::unique_ptr<QSocketNotifier> notifier;
};

} // namespace bench
