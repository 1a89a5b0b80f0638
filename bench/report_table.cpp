/*
 * Formats the collected results as a plain text report. formatReport passes one string through the
 * section functions, and each appends its lines with add(). The sections look up series by relay
 * name and shape or load, reduce repeated runs to medians with medianOf, and compare them with the
 * blocking relay as the baseline. A measurement that was not made shows up as a null pointer or an
 * empty list, and the sections answer with a zero, a dash or no line.
 */
#include "report_table.h"

#include "datagram_format.h"
#include "srtla_read_pacing.h"
#include "stats.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace bench {

namespace {

// Has to equal the name() of the blocking relay to the letter, because the lookups compare
// strings. With another spelling the ratios would turn to 0 and the goals against the baseline
// would vanish from the report.
const char *const baselineName = "blocking relay";

// The attribute lets the compiler check the arguments against the format string: parameter 2 is
// the format, and its values start at parameter 3.
__attribute__((format(printf, 2, 3))) void add(std::string &text, const char *format, ...)
{
    char line[512];
    va_list arguments;
    va_start(arguments, format);
    // One call adds at most 511 characters; vsnprintf cuts off the rest. Long passages are
    // therefore added line by line.
    vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    text += line;
}

// Gives 0 for an empty list, so a caller that has to tell "not measured" from a measured 0 must
// check the list itself.
template<typename F>
double medianOf(const std::vector<RunResult> &runs, F value)
{
    std::vector<double> values;
    for (const RunResult &run : runs)
        values.push_back(value(run));
    return values.empty() ? 0 : median(values);
}

double zeroLossDps(const ThroughputSeries &series)
{
    return medianOf(series.best, [](const RunResult &r) { return r.sentDps; });
}

// Median over the repetitions of series / baseline within the same
// repetition: the relays take turns, so this cancels slow changes in the
// machine's load better than a ratio of medians.
double ratioTo(const ThroughputSeries &series, const ThroughputSeries &baseline)
{
    std::vector<double> ratios;
    for (size_t i = 0; i < series.best.size(); ++i) {
        for (size_t j = 0; j < baseline.best.size(); ++j) {
            // Rounds in which either side found no rate drop out. With 80 and 90 from rounds 0 and
            // 1 against a baseline of 100 from round 0 alone, the one ratio is 0.8. The second
            // condition keeps the division defined.
            if (series.bestRound[i] == baseline.bestRound[j] && baseline.best[j].sentDps > 0)
                ratios.push_back(series.best[i].sentDps / baseline.best[j].sentDps);
        }
    }
    return ratios.empty() ? 0 : median(ratios);
}

// The pointer leads into results and is valid as long as that list is unchanged. It is null for a
// pair that was not run, such as the Qt relay at 16x2.
const ThroughputSeries *findSeries(const BenchResults &results, const std::string &relay, const std::string &shape)
{
    for (const ThroughputSeries &series : results.throughput) {
        if (series.relay == relay && series.shape == shape)
            return &series;
    }
    return nullptr;
}

const LatencySeries *findLatency(const BenchResults &results, const std::string &relay, double mbps)
{
    for (const LatencySeries &series : results.latency) {
        // Comparing doubles for equality works here because the loads are the constants 20 and 200
        // on both sides, stored without any arithmetic.
        if (series.relay == relay && series.megabitsPerSecond == mbps)
            return &series;
    }
    return nullptr;
}

// CPU milliseconds per second of forwarding 10 Mbit/s.
double msPer10Mbit(double nsPerDatagram)
{
    // Nanoseconds per datagram times datagrams per second gives nanoseconds of CPU per second. At
    // 1332 bytes, 10 Mbit/s is about 938 datagrams/s, so 10000 ns per datagram come to 9.38 ms.
    return nsPerDatagram * datagramsPerSecond(10) / 1e6;
}

// CPU milliseconds of the relaying thread per second of sending.
double msPerSecond(const RunResult &run)
{
    // sent / sentDps is the time spent sending. 5000 datagrams at 2500 per second took 2 s, so 40
    // ms of CPU make 20 ms per second. A run that sent nothing gives 0 instead of a division by
    // zero.
    return run.sent && run.sentDps > 0 ? double(run.relayCpuNs) / 1e6 / (double(run.sent) / run.sentDps) : 0;
}

// The engine's runs at 20 Mbit/s over `shape`, one per repetition.
std::vector<RunResult> scalingRuns(const BenchResults &results, const std::string &shape)
{
    std::vector<RunResult> runs;
    for (const RunResult &run : results.groupScaling) {
        if (run.shape == shape)
            runs.push_back(run);
    }
    return runs;
}

// Median over the repetitions of the engine's CPU per datagram over the
// blocking relay's in the same repetition, at one load over 1x4.
double cpuRatioTo(const LatencySeries &series, const LatencySeries &baseline)
{
    std::vector<double> ratios;
    // Pairs by index, which is the repetition, since measureLatency adds one run to each series
    // per repetition. The shorter list sets the end.
    for (size_t i = 0; i < series.runs.size() && i < baseline.runs.size(); ++i) {
        if (baseline.runs[i].cpuNsPerDatagram() > 0)
            ratios.push_back(series.runs[i].cpuNsPerDatagram() / baseline.runs[i].cpuNsPerDatagram());
    }
    return ratios.empty() ? 0 : median(ratios);
}

const char *verdict(bool met)
{
    // Both words are six characters long, so the text after the bracket lines up.
    return met ? "met   " : "missed";
}

void throughputSection(std::string &text, const BenchResults &results)
{
    add(text, "\n1. Zero-loss throughput: the highest offered rate with no datagram lost over a full-length run\n");
    add(text, "   (median over the searches; rate = what the senders achieved; ns/dgram = CPU of the relaying\n");
    add(text, "   thread per datagram; p99 = latency in that run, high where a queue built up without overflowing;\n");
    add(text, "   x blocking = median over the repetitions of the ratio to the blocking relay's figure of the same one)\n\n");
    add(text, "   %-6s %-15s %12s %9s %11s %9s %8s   %s\n", "shape", "relay", "datagrams/s", "Mbit/s", "x blocking",
        "ns/dgram", "p99 ms", "range datagrams/s (searches)");
    for (const ThroughputSeries &series : results.throughput) {
        const ThroughputSeries *baseline = findSeries(results, baselineName, series.shape);
        const double dps = zeroLossDps(series);
        // The blocking relay's row is compared with itself and shows 1.00 once a rate was found; 0
        // means there was no pair of runs to compare.
        const double ratio = baseline ? ratioTo(series, *baseline) : 0;
        double low = 0, high = 0;
        for (const RunResult &run : series.best) {
            // Here 0 stands for "no value yet", so the first run sets the lower end. Without any
            // run the range prints as 0..0.
            low = low == 0 ? run.sentDps : std::min(low, run.sentDps);
            high = std::max(high, run.sentDps);
        }
        add(text, "   %-6s %-15s %12.0f %9.0f %11.2f %9.0f %8.2f   %.0f..%.0f (%zu of %d found)\n",
            series.shape.c_str(), series.relay.c_str(), dps, megabitsPerSecond(dps), ratio,
            medianOf(series.best, [](const RunResult &r) { return r.cpuNsPerDatagram(); }),
            medianOf(series.best, [](const RunResult &r) { return r.p99Ms; }), low, high, series.best.size(),
            series.searches);
    }
}

void latencySection(std::string &text, const BenchResults &results)
{
    add(text, "\n2. One-way latency, sender thread to listener thread, 1x4 (median over the runs)\n");
    add(text, "   added = engine or Qt relay minus the blocking relay at the same load; the engine lets a stream's\n");
    add(text, "   datagrams gather for about three datagrams' time after each read, at most %.1f ms\n\n",
        ReadPacing::longestHoldUs / 1000.0);
    add(text, "   %-10s %-15s %8s %8s %8s %10s %10s %10s %5s\n", "Mbit/s", "relay", "p50 ms", "p99 ms", "max ms",
        "added p50", "added p99", "added max", "lost");
    for (const LatencySeries &series : results.latency) {
        const auto p50 = [](const RunResult &r) { return r.p50Ms; };
        const auto p99 = [](const RunResult &r) { return r.p99Ms; };
        const auto max = [](const RunResult &r) { return r.maxMs; };
        uint64_t lost = 0;
        // Summed rather than taken as a median, which would hide a loss that occurred in a single
        // repetition.
        for (const RunResult &run : series.runs)
            lost += run.lost();
        const LatencySeries *base = findLatency(results, baselineName, series.megabitsPerSecond);
        add(text, "   %-10.0f %-15s %8.3f %8.3f %8.3f", series.megabitsPerSecond, series.relay.c_str(),
            medianOf(series.runs, p50), medianOf(series.runs, p99), medianOf(series.runs, max));
        // Compares addresses: the baseline's own row finds itself and gets dashes. The added
        // figures are differences between two medians, not medians of differences per repetition.
        if (base && base != &series)
            add(text, " %10.3f %10.3f %10.3f", medianOf(series.runs, p50) - medianOf(base->runs, p50),
                medianOf(series.runs, p99) - medianOf(base->runs, p99),
                medianOf(series.runs, max) - medianOf(base->runs, max));
        else
            add(text, " %10s %10s %10s", "-", "-", "-");
        add(text, " %5llu\n", static_cast<unsigned long long>(lost));
    }
}

void cpuSection(std::string &text, const BenchResults &results)
{
    add(text, "\n3. CPU time of the relaying thread (the engine's: its event-loop thread), 1x4\n");
    add(text, "   ms of CPU per second per 10 Mbit/s forwarded (= ms per 10 Mbit), ns per datagram in brackets;\n");
    add(text, "   in kernel: the system's share of that thread's CPU time at the zero-loss maximum\n\n");
    add(text, "   %-15s %22s %22s %22s %10s\n", "relay", "at 20 Mbit/s", "at 200 Mbit/s", "at zero-loss max",
        "in kernel");
    // A fixed list, so a relay without results still gets its row, with zeros. The names must
    // match what each relay's name() returns.
    for (const char *relay : {baselineName, "Qt relay", "batched relay", "engine"}) {
        add(text, "   %-15s", relay);
        for (const double mbps : {20.0, 200.0}) {
            const LatencySeries *series = findLatency(results, relay, mbps);
            const double ns = series ? medianOf(series->runs, [](const RunResult &r) { return r.cpuNsPerDatagram(); })
                                     : 0;
            add(text, " %13.2f (%5.0f ns)", msPer10Mbit(ns), ns);
        }
        const ThroughputSeries *series = findSeries(results, relay, "1x4");
        const double ns = series ? medianOf(series->best, [](const RunResult &r) { return r.cpuNsPerDatagram(); }) : 0;
        add(text, " %13.2f (%5.0f ns)", msPer10Mbit(ns), ns);
        // A share of 0 is a possible reading, so -1 marks a missing series, and a negative value
        // prints as a dash.
        const double share = series ? medianOf(series->best, [](const RunResult &r) { return r.relayKernelShare; }) : -1;
        if (share >= 0)
            add(text, " %9.0f%%\n", share * 100);
        else
            add(text, " %10s\n", "-");
    }
}

void stallSection(std::string &text, const BenchResults &results)
{
    add(text, "\n4. Stall tolerance: engine, 1x4 at 20 Mbit/s, its event loop blocked once\n\n");
    add(text, "   %-9s %8s %9s %6s %22s %14s %16s\n", "stall ms", "sent", "received", "lost", "dropped at its socket",
        "max latency ms", "buffer granted");
    for (const StallResult &stall : results.stalls) {
        // The casts fit the arguments to %llu and %lld, because the type behind uint64_t and
        // int64_t differs between platforms.
        add(text, "   %-9d %8llu %9llu %6llu %22lld %14.1f %16d\n", stall.stallMs,
            static_cast<unsigned long long>(stall.run.sent), static_cast<unsigned long long>(stall.run.received),
            static_cast<unsigned long long>(stall.run.lost()), static_cast<long long>(stall.run.relayDrops),
            stall.run.maxMs, stall.grantedReceiveBuffer);
    }
}

void sessionSection(std::string &text, const BenchResults &results)
{
    const SessionScaleResult &s = results.sessions;
    // Stays 0 when there are no session results; the heap figure per link below then prints 0.0
    // instead of dividing by zero.
    const int links = s.groups * s.pathsPerGroup;
    add(text, "\n5. Sessions: %d groups x %d links fed past the socket (probe), each link one datagram\n\n", s.groups,
        s.pathsPerGroup);
    add(text, "   links registered: %d; left after the expiring sweep: %d\n", s.registeredPaths, s.leftAfterSweep);
    add(text, "   registering them all: %.1f ms\n", s.registerMs);
    add(text, "   memory: resident set +%.1f MiB, heap in use +%.1f MiB (%.1f KiB per link, group sockets included)\n",
        double(s.rssDeltaBytes) / 1048576.0, double(s.heapDeltaBytes) / 1048576.0,
        links ? double(s.heapDeltaBytes) / 1024.0 / links : 0.0);
    add(text, "   cleanupSessions(), nothing to remove: median %.0f us, max %.0f us\n", s.sweepIdleMedianUs,
        s.sweepIdleMaxUs);
    add(text, "   cleanupSessions(), everything expired: %.2f ms (median)\n", s.sweepAllMs);
    if (results.groupScaling.empty())
        return;
    add(text, "\n   The engine's thread at 20 Mbit/s in all, spread over more groups (real sockets; median of the runs,\n");
    add(text, "   the shapes taking turns):\n");
    // These labels must match the shapes in measureGroupScaling; a shape without runs is skipped.
    for (const char *shape : {"1x4", "100x4", "1000x4"}) {
        const std::vector<RunResult> runs = scalingRuns(results, shape);
        if (runs.empty())
            continue;
        double low = 0, high = 0;
        uint64_t lost = 0;
        for (const RunResult &run : runs) {
            // The lowest and highest run stand beside the median to show how far the repetitions
            // spread.
            low = low == 0 ? msPerSecond(run) : std::min(low, msPerSecond(run));
            high = std::max(high, msPerSecond(run));
            lost += run.lost();
        }
        add(text, "   %-7s CPU %6.0f ns per datagram = %6.1f ms per second (%.1f..%.1f over %zu runs), p99 %.3f ms, lost %llu\n",
            shape, medianOf(runs, [](const RunResult &r) { return r.cpuNsPerDatagram(); }), medianOf(runs, msPerSecond),
            low, high, runs.size(), medianOf(runs, [](const RunResult &r) { return r.p99Ms; }),
            static_cast<unsigned long long>(lost));
    }
}

void goalSection(std::string &text, const BenchResults &results)
{
    add(text, "\n6. Goals\n\n");
    for (const char *shape : {"1x4", "16x2"}) {
        const ThroughputSeries *engine = findSeries(results, "engine", shape);
        const ThroughputSeries *base = findSeries(results, baselineName, shape);
        // A goal that lacks a figure on either side is left out rather than reported as missed.
        if (!engine || !base || engine->best.empty() || base->best.empty())
            continue;
        const double ratio = ratioTo(*engine, *base);
        // The verdict uses the unrounded ratio, so 0.797 prints as 0.80 and still counts as
        // missed.
        add(text, "   [%s] zero-loss throughput >= 0.8 x blocking relay, %s: %.2f\n", verdict(ratio >= 0.8), shape,
            ratio);
    }
    const LatencySeries *engine20 = findLatency(results, "engine", 20);
    const LatencySeries *base20 = findLatency(results, baselineName, 20);
    if (engine20 && base20) {
        const auto ns = [](const RunResult &r) { return r.cpuNsPerDatagram(); };
        // The ratio is 0 when no pair of runs could be compared, hence the test for > 0 below:
        // otherwise no data would pass as met. The two milliseconds figures are separate medians,
        // so their quotient can differ from this ratio.
        const double ratio = cpuRatioTo(*engine20, *base20);
        add(text, "   [%s] CPU per 10 Mbit at 20 Mbit/s 1x4 vs blocking relay <= 1.5x: %.2f (engine %.1f ms, blocking relay %.1f ms)\n",
            verdict(ratio > 0 && ratio <= 1.5), ratio, msPer10Mbit(medianOf(engine20->runs, ns)),
            msPer10Mbit(medianOf(base20->runs, ns)));
    }
    const std::vector<RunResult> one = scalingRuns(results, "1x4");
    const std::vector<RunResult> thousand = scalingRuns(results, "1000x4");
    if (!one.empty() && !thousand.empty()) {
        // A ratio of medians, unlike the paired ratios above. The floor of 1e-9 keeps the division
        // defined if the 1x4 runs report no CPU time.
        const double ratio = medianOf(thousand, msPerSecond) / std::max(medianOf(one, msPerSecond), 1e-9);
        add(text, "   [%s] engine thread 1000x4 vs 1x4 at 20 Mbit/s in all <= 2x: %.2f (%.1f ms/s vs %.1f ms/s)\n",
            verdict(ratio <= 2.0), ratio, medianOf(thousand, msPerSecond), medianOf(one, msPerSecond));
    }
    const LatencySeries *engine = findLatency(results, "engine", 200);
    const LatencySeries *base = findLatency(results, baselineName, 200);
    if (engine && base) {
        const auto p99 = [](const RunResult &r) { return r.p99Ms; };
        // Can be negative when the engine's p99 is the lower one, which also meets the goal.
        const double added = medianOf(engine->runs, p99) - medianOf(base->runs, p99);
        add(text, "   [%s] p99 added latency <= 1 ms at 200 Mbit/s: %.3f ms (engine p99 %.3f ms, blocking relay %.3f ms)\n",
            verdict(added <= 1.0), added, medianOf(engine->runs, p99), medianOf(base->runs, p99));
    }
    for (const StallResult &stall : results.stalls) {
        // The shorter stalls have no goal and appear in section 4 alone.
        if (stall.stallMs == 1000)
            add(text, "   [%s] no loss through a 1000 ms stall at 20 Mbit/s (buffer granted %d bytes): %llu lost\n",
                verdict(stall.run.lost() == 0), stall.grantedReceiveBuffer,
                static_cast<unsigned long long>(stall.run.lost()));
    }
    const SessionScaleResult &s = results.sessions;
    // Only the median of the idle sweep is judged, in microseconds against 2000; its maximum and
    // the sweep that expires everything are printed for information. No groups means no session
    // results, and no line.
    if (s.groups > 0)
        add(text, "   [%s] sweep of %d x %d within 2 ms: %.3f ms with nothing to remove (max %.3f), %.2f ms expiring all\n",
            verdict(s.sweepIdleMedianUs <= 2000), s.groups, s.pathsPerGroup, s.sweepIdleMedianUs / 1000,
            s.sweepIdleMaxUs / 1000, s.sweepAllMs);
}

void checkSection(std::string &text, const BenchResults &results)
{
    int64_t listenerDrops = 0;
    uint64_t sendFailures = 0;
    int limited = 0;
    for (const RunResult &run : results.allRuns) {
        // Negative counts are taken as 0 so that they cannot cancel real drops: -1 and 5 add up to
        // 5, not 4.
        listenerDrops += std::max<int64_t>(run.listenerDrops, 0);
        sendFailures += run.sendFailures;
        // Floods are meant to exceed what the senders can do, so they do not count. The limit is
        // the same as floodAbove in the plot code; change both together.
        limited += run.senderLimited() && run.offeredDps < 3e6 ? 1 : 0;
    }
    add(text, "\n7. Checks on the benchmark itself over all %zu runs\n\n", results.allRuns.size());
    add(text, "   dropped at the listener's socket: %lld; failed sends: %llu; paced runs the senders fell short in: %d\n",
        static_cast<long long>(listenerDrops), static_cast<unsigned long long>(sendFailures), limited);
}

} // namespace

std::string formatReport(const BenchResults &results)
{
    std::string text;
    add(text, "tavirel-srtla benchmark\n\n");
    add(text, "%s\n", results.machine.c_str());
    add(text, "%s\n", results.settings.c_str());
    add(text, "datagrams: %d bytes of UDP payload each (16-byte SRT header + 1316 bytes); Mbit/s count those bytes\n",
        datagramBytes);
    // The section numbers are written into the headings, so the calls have to stay in this order.
    throughputSection(text, results);
    latencySection(text, results);
    cpuSection(text, results);
    stallSection(text, results);
    sessionSection(text, results);
    goalSection(text, results);
    checkSection(text, results);
    add(text, "\nwall time: %.0f s\n", results.wallSeconds);
    return text;
}

} // namespace bench
