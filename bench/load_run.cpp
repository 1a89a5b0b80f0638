/*
 * Carries out one measured run and turns it into figures. The listener starts first, then counters
 * and clocks are read, the senders run while this thread pumps the relay's events, and the queue
 * drains. Clocks are read again before the listener's result is sorted for the percentiles.
 */
#include "load_run.h"

#include "bench_clock.h"
#include "datagram_format.h"
#include "event_pump.h"
#include "paced_sender.h"
#include "stats.h"
#include "udp_socket.h"

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
// Zeroing here and dumping at the end keeps setup out of the profile; without the Callgrind header
// both macros are empty.
#define BENCH_PROFILE_START() CALLGRIND_ZERO_STATS
#define BENCH_PROFILE_STOP() CALLGRIND_DUMP_STATS_AT("load run")
#else
#define BENCH_PROFILE_START()
#define BENCH_PROFILE_STOP()
#endif

namespace bench {

namespace {

// Longer than any relay holds a datagram while it keeps up.
constexpr int64_t quietNs = 200 * 1000000LL;
constexpr int startDelayMs = 20;
// Rare looks while the traffic runs (20 wake-ups a second are about 1 % of
// the engine's work at 20 Mbit/s), frequent ones while it drains.
constexpr int lookWhileSendingMs = 50;
constexpr int lookWhileDrainingMs = 10;

uint32_t nextRun()
{
    // Ids start at 1, so a default stamp, whose run is 0, matches no run.
    static uint32_t run = 0;
    return ++run;
}

} // namespace

double RunResult::receivedDps() const
{
    return sent ? sentDps * double(received) / double(sent) : 0;
}

RunResult runLoad(Relay &relay, const PathSockets &paths, CountingListener &listener, const LoadPlan &plan)
{
    RunResult result;
    result.relay = relay.name();
    result.shape = paths.shape().label();
    result.offeredDps = plan.datagramsPerSecond;

    const uint32_t run = nextRun();
    const auto expected = size_t(plan.datagramsPerSecond * plan.seconds);
    listener.begin(run, expected);
    // Drop counts are read before and after, and the difference is this run's share.
    const int64_t relayDrops = socketDrops(relay.inputPort());
    const int64_t listenerDrops = socketDrops(listener.port());

    PacedSender sender;
    PacedSender::Plan sending;
    sending.datagramsPerSecond = plan.datagramsPerSecond;
    sending.seconds = plan.seconds;
    sending.run = run;
    sending.threads = plan.senderThreads;
    // A common start 20 ms ahead gives the sender threads time to come up.
    sending.startNs = monotonicNs() + startDelayMs * 1000000LL;

    BENCH_PROFILE_START();
    const int64_t cpuBefore = relay.cpuNs();
    const ThreadTimes timesBefore = threadTimes(relay.threadId());
    sender.start(paths, sending);
    if (plan.atStart)
        plan.atStart();
    // A minute beyond the planned length: a 2 s run may take 62 s.
    const int timeoutMs = int(plan.seconds * 1000) + 60000;
    pumpUntil([&] { return sender.finished(); }, timeoutMs, lookWhileSendingMs);
    sender.join();
    pumpUntil(
        [&] {
            // Ends once everything sent has arrived, or after 200 ms without an arrival, when the
            // rest counts as lost.
            return listener.received() >= sender.sent() || monotonicNs() - listener.lastArrivalNs() > quietNs;
        },
        timeoutMs, lookWhileDrainingMs);
    result.relayCpuNs = relay.cpuNs() - cpuBefore;
    const ThreadTimes timesAfter = threadTimes(relay.threadId());
    const int64_t userTicks = timesAfter.userTicks - timesBefore.userTicks;
    const int64_t systemTicks = timesAfter.systemTicks - timesBefore.systemTicks;
    // Ticks are coarse: 20 of them are 200 ms of CPU time, and below that the share stays at -1.
    if (userTicks + systemTicks >= 20)
        result.relayKernelShare = double(systemTicks) / double(userTicks + systemTicks);
    BENCH_PROFILE_STOP();

    // Joins the listener's thread, so the count below is final.
    CountingListener::Result heard = listener.end();
    result.sent = sender.sent();
    result.sendFailures = sender.failed();
    result.received = heard.received;
    // Measured from the planned start to the last send, so senders that fall behind show a lower
    // rate than offered.
    const double sendingSeconds = double(sender.lastSendNs() - sending.startNs) / 1e9;
    result.sentDps = sendingSeconds > 0 ? double(result.sent) / sendingSeconds : 0;
    result.relayDrops = socketDrops(relay.inputPort()) - relayDrops;
    result.listenerDrops = socketDrops(listener.port()) - listenerDrops;

    // Both the percentiles and the maximum, taken from the back, rely on this order.
    std::sort(heard.latenciesNs.begin(), heard.latenciesNs.end());
    result.p50Ms = double(percentile(heard.latenciesNs, 0.50)) / 1e6;
    result.p99Ms = double(percentile(heard.latenciesNs, 0.99)) / 1e6;
    result.maxMs = heard.latenciesNs.empty() ? 0 : double(heard.latenciesNs.back()) / 1e6;
    return result;
}

} // namespace bench
