#pragma once

#include <cstdint>
#include <ctime>

#include <sys/types.h>

// Monotonic wall time and per-thread CPU time, in nanoseconds.
namespace bench {

inline int64_t clockNs(clockid_t clock)
{
    timespec ts{};
    clock_gettime(clock, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

inline int64_t monotonicNs()
{
    return clockNs(CLOCK_MONOTONIC);
}

// CPU time of the calling thread.
inline int64_t threadCpuNs()
{
    return clockNs(CLOCK_THREAD_CPUTIME_ID);
}

// User and system CPU time of one thread of this process, in clock ticks
// (10 ms here): coarse, but it tells the kernel's share of a busy thread.
struct ThreadTimes
{
    int64_t userTicks = 0;
    int64_t systemTicks = 0;
};
ThreadTimes threadTimes(pid_t thread);
pid_t currentThreadId();

} // namespace bench
