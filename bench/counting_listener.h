#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace bench {

// Stands where the SRT listener would: a plain blocking socket on a thread
// of its own that counts the datagrams of the current run and how long each
// took from its sender (the stamp in its payload) to here.
class CountingListener
{
public:
    struct Result
    {
        uint64_t received = 0;
        uint64_t stale = 0; // from an earlier run, or not ours
        std::vector<int64_t> latenciesNs;
    };

    CountingListener();
    ~CountingListener();
    CountingListener(const CountingListener &) = delete;
    CountingListener &operator=(const CountingListener &) = delete;

    bool ok() const { return fd >= 0; }
    uint16_t port() const;
    int grantedReceiveBuffer() const { return granted; }

    // Between runs: waits for a caller's connection request and answers it
    // to where it came from; false if none came in time.
    bool answerCaller(int timeoutMs);

    void begin(uint32_t run, size_t expected);
    uint64_t received() const { return count.load(); }
    int64_t lastArrivalNs() const { return lastNs.load(); }
    Result end();

private:
    void loop(uint32_t run);

    int fd = -1;
    int granted = 0;
    std::thread thread;
    std::atomic<bool> stopping{false};
    std::atomic<uint64_t> count{0};
    std::atomic<int64_t> lastNs{0};
    Result result;
};

} // namespace bench
