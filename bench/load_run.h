#pragma once

#include "counting_listener.h"
#include "path_sockets.h"
#include "relay.h"

#include <functional>
#include <string>

namespace bench {

struct LoadPlan
{
    double datagramsPerSecond = 0;
    double seconds = 2;
    int senderThreads = 4;
    // Called in the relay's thread as the senders start, e.g. to arm a stall.
    std::function<void()> atStart;
};

struct RunResult
{
    std::string relay;
    std::string shape;
    double offeredDps = 0;
    double sentDps = 0;  // what the senders achieved
    uint64_t sent = 0;
    uint64_t received = 0;
    uint64_t sendFailures = 0;
    int64_t relayDrops = 0;    // at the relay's input socket
    int64_t listenerDrops = 0; // at the listener: the benchmark's own fault
    int64_t relayCpuNs = 0;
    double relayKernelShare = -1; // of its CPU time; -1: too little to tell
    double p50Ms = 0, p99Ms = 0, maxMs = 0;
    bool steady = true; // false: disturbed on purpose, no point for the plot

    uint64_t lost() const { return sent > received ? sent - received : 0; }
    bool senderLimited() const { return sentDps < 0.97 * offeredDps; }
    double receivedDps() const;
    double cpuNsPerDatagram() const { return received ? double(relayCpuNs) / double(received) : 0; }
};

// One run at a steady offered rate: the senders pace the datagrams over the
// links while this thread serves the relay's event loop, then the listener
// waits until everything sent has arrived or nothing has for a while.
RunResult runLoad(Relay &relay, const PathSockets &paths, CountingListener &listener, const LoadPlan &plan);

} // namespace bench
