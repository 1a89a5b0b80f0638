/*
 * Helpers around a single bench run: stderr lines about its course and result, and the frame that
 * sets a relay up, hands its connected sockets to the caller's work and takes it down.
 */
#include "run_helpers.h"

#include "bench_clock.h"
#include "datagram_format.h"

#include <cstdio>

namespace bench {

void progress(const std::string &line)
{
    // Set by the first call and kept for the process, so that call prints about 0.0 s.
    static const int64_t started = monotonicNs();
    std::fprintf(stderr, "bench %5.1f s: %s\n", double(monotonicNs() - started) / 1e9, line.c_str());
}

std::string describe(const RunResult &run)
{
    char text[200];
    std::snprintf(text, sizeof text, "%s %s: %.0f dgram/s (%.0f Mbit/s) sent, %llu lost, p99 %.3f ms",
                  run.relay.c_str(), run.shape.c_str(), run.sentDps, megabitsPerSecond(run.sentDps),
                  static_cast<unsigned long long>(run.lost()), run.p99Ms);
    return text;
}

bool withRelay(Relay &relay, const TrafficShape &shape, CountingListener &listener,
               const std::function<void(const PathSockets &)> &work)
{
    if (!relay.open(listener.port())) {
        progress(relay.name() + ": cannot open");
        return false;
    }
    // The relay is opened before this, since the sockets need its input port. They outlive close()
    // below, which also runs when attaching failed.
    const PathSockets paths(shape, relay.inputPort());
    std::string error = paths.ok() ? relay.attach(paths, listener) : "cannot open the senders' sockets";
    if (error.empty())
        work(paths);
    else
        progress(relay.name() + " " + shape.label() + ": " + error);
    relay.close();
    return error.empty();
}

} // namespace bench
