#pragma once

#include "path_sockets.h"

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace bench {

// Sends the test traffic from plain threads, each pacing its share of the
// links to a schedule of its own: datagram i of a thread leaves at
// start + i / rate. A thread that falls behind catches up in batches of up
// to 32 datagrams (sendmmsg), so the sender is not what limits a run.
class PacedSender
{
public:
    struct Plan
    {
        double datagramsPerSecond = 0;
        double seconds = 1;
        uint32_t run = 0;
        int threads = 4;
        int64_t startNs = 0;
    };

    ~PacedSender();

    void start(const PathSockets &paths, const Plan &plan);
    bool finished() const { return running.load() == 0; }
    void join();

    uint64_t sent() const { return sentTotal.load(); }
    uint64_t failed() const { return failedTotal.load(); }
    // Time of the last send, for the rate the threads achieved.
    int64_t lastSendNs() const { return lastNs.load(); }

private:
    void lane(const PathSockets &paths, const Plan &plan, int index);

    std::vector<std::thread> threads;
    std::atomic<int> running{0};
    std::atomic<uint64_t> sentTotal{0};
    std::atomic<uint64_t> failedTotal{0};
    std::atomic<int64_t> lastNs{0};
};

} // namespace bench
