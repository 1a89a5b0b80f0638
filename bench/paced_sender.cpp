#include "paced_sender.h"

#include "bench_clock.h"
#include "datagram_format.h"

#include <sys/prctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cmath>

namespace bench {

namespace {

constexpr int batchLimit = 32;
// Below this much time to the next datagram a thread spins rather than
// sleeps. Short: spinning senders would take CPU from the relay on a busy
// machine, and a late wake-up only makes the next batch larger.
constexpr int64_t spinNs = 30000;

void relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

void sleepUntil(int64_t ns)
{
    timespec until{};
    until.tv_sec = time_t(ns / 1000000000);
    until.tv_nsec = long(ns % 1000000000);
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr);
}

} // namespace

PacedSender::~PacedSender()
{
    join();
}

void PacedSender::start(const PathSockets &paths, const Plan &plan)
{
    join();
    sentTotal = 0;
    failedTotal = 0;
    lastNs = plan.startNs;
    const int count = std::max(1, std::min(plan.threads, paths.count()));
    running = count;
    for (int i = 0; i < count; ++i) {
        Plan share = plan;
        share.threads = count;
        threads.emplace_back([this, &paths, share, i] { lane(paths, share, i); });
    }
}

void PacedSender::join()
{
    for (std::thread &thread : threads)
        thread.join();
    threads.clear();
}

void PacedSender::lane(const PathSockets &paths, const Plan &plan, int index)
{
    // Wake-ups within a microsecond or two of the schedule, not 50 us.
    prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);

    std::vector<int> mine;
    for (int path = index; path < paths.count(); path += plan.threads)
        mine.push_back(path);
    std::vector<uint32_t> sequence(mine.size(), 0);

    std::array<std::array<char, datagramBytes>, batchLimit> buffers{};
    std::array<iovec, batchLimit> parts{};
    std::array<mmsghdr, batchLimit> messages{};
    for (int i = 0; i < batchLimit; ++i) {
        parts[size_t(i)] = iovec{buffers[size_t(i)].data(), datagramBytes};
        messages[size_t(i)].msg_hdr.msg_iov = &parts[size_t(i)];
        messages[size_t(i)].msg_hdr.msg_iovlen = 1;
    }

    const double rate = plan.datagramsPerSecond / plan.threads;
    // Threads take turns, so that together they send evenly spaced datagrams
    // rather than one from each at the same instant.
    const int64_t startNs = plan.startNs + int64_t(1e9 * index / plan.datagramsPerSecond);
    const uint64_t total = std::max<uint64_t>(1, uint64_t(std::llround(rate * plan.seconds)));
    const int64_t endNs = startNs + int64_t(plan.seconds * 1e9);
    uint64_t done = 0;
    uint64_t sent = 0;
    size_t next = 0;
    sleepUntil(startNs);
    while (done < total) {
        const int64_t now = monotonicNs();
        if (now >= endNs)
            break; // behind schedule: the run is over all the same
        const double elapsed = double(std::max<int64_t>(now - startNs, 0));
        const uint64_t due = std::min(total, uint64_t(elapsed * rate / 1e9) + 1);
        if (due <= done) {
            const int64_t nextNs = startNs + int64_t(double(done) * 1e9 / rate);
            if (nextNs - now > spinNs)
                sleepUntil(nextNs - spinNs / 2);
            else
                relax();
            continue;
        }
        const size_t slot = next++ % mine.size();
        const int batch = int(std::min<uint64_t>(due - done, batchLimit));
        const Stamp stamp{plan.run, uint32_t(mine[slot]), now};
        for (int i = 0; i < batch; ++i)
            fillDatagram(buffers[size_t(i)].data(), sequence[slot]++, stamp);
        const int accepted = ::sendmmsg(paths.fd(mine[slot]), messages.data(), unsigned(batch), 0);
        done += uint64_t(batch);
        if (accepted > 0)
            sent += uint64_t(accepted);
        failedTotal += uint64_t(batch - std::max(accepted, 0));
    }
    sentTotal += sent;
    int64_t last = lastNs.load();
    const int64_t finishedNs = monotonicNs();
    while (last < finishedNs && !lastNs.compare_exchange_weak(last, finishedNs)) {
    }
    --running;
}

} // namespace bench
