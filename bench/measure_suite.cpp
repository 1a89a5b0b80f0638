/*
 * Puts the relays through the benchmark's measurements and appends the outcome to one
 * BenchResults. Each function chooses shapes, rates and run lengths, hands a relay to withRelay
 * and runs its loads in the callback, which receives the sending sockets. Runs go to allRuns,
 * which the plot and the report's self-checks read, and mostly also to the list behind a table of
 * their own. The order within those lists matters, because series and repetitions are found by
 * index.
 */
#include "measure_suite.h"

#include "datagram_format.h"
#include "run_helpers.h"
#include "stall_test.h"
#include "stats.h"
#include "throughput_search.h"

namespace bench {

// Searches once per entry of the order and repetition. The relays are picked by index, so the
// vector must hold at least four.
void measureThroughput(const SuiteOptions &options, CountingListener &listener, const std::vector<Relay *> &relays,
                       BenchResults &results)
{
    const TrafficShape oneByFour{1, 4};
    const TrafficShape sixteenByTwo{16, 2};
    // relays: blocking, Qt, batched, engine.
    const std::vector<std::pair<Relay *, TrafficShape>> order = {
        {relays[0], oneByFour}, {relays[1], oneByFour}, {relays[2], oneByFour}, {relays[3], oneByFour},
        {relays[0], sixteenByTwo}, {relays[3], sixteenByTwo}};
    // The series are created before the first run so that results.throughput[i] belongs to
    // order[i]; that needs the list to be empty on entry.
    for (const auto &entry : order)
        results.throughput.push_back({entry.first->name(), entry.second.label(), {}, {}, 0});

    SearchPlan plan;
    plan.seconds = options.seconds;
    plan.stepSeconds = options.stepSeconds;
    // Repetitions take turns, so that a change in the machine's load falls
    // on every relay alike.
    for (int rep = 0; rep < options.reps; ++rep) {
        for (size_t i = 0; i < order.size(); ++i) {
            ThroughputSeries &series = results.throughput[i];
            withRelay(*order[i].first, order[i].second, listener, [&](const PathSockets &paths) {
                const SearchResult search = findZeroLoss(*order[i].first, paths, listener, plan);
                results.allRuns.insert(results.allRuns.end(), search.runs.begin(), search.runs.end());
                // Counts searches without a result too, so that the report can say 2 of 3 found.
                ++series.searches;
                if (search.found) {
                    // Both lists grow together. If rounds 0 and 2 find a rate, bestRound is {0,
                    // 2}, and the report can still pair each rate with the baseline's from the
                    // same round.
                    series.best.push_back(search.best);
                    series.bestRound.push_back(rep);
                    progress("zero loss, round " + std::to_string(rep + 1) + ": " + describe(search.best));
                } else {
                    progress("zero loss: no loss-free rate found for " + series.relay + " " + series.shape);
                }
            });
        }
    }
}

void measureLatency(const SuiteOptions &options, CountingListener &listener, const std::vector<Relay *> &relays,
                    BenchResults &results)
{
    // Two series per relay, in the order in which the loops below visit them: relay first, then
    // load. Index 3 is the second relay at 200 Mbit/s.
    for (Relay *relay : relays) {
        for (const double mbps : {20.0, 200.0})
            results.latency.push_back({relay->name(), mbps, {}});
    }
    for (int rep = 0; rep < options.reps; ++rep) {
        // Starts over in each repetition, so that runs[rep] of a series comes from repetition rep;
        // cpuRatioTo pairs runs on that basis.
        size_t index = 0;
        for (Relay *relay : relays) {
            withRelay(*relay, {1, 4}, listener, [&](const PathSockets &paths) {
                for (const double mbps : {20.0, 200.0}) {
                    LoadPlan plan;
                    plan.datagramsPerSecond = datagramsPerSecond(mbps);
                    plan.seconds = options.latencySeconds;
                    const RunResult run = runLoad(*relay, paths, listener, plan);
                    results.latency[index++].runs.push_back(run);
                    results.allRuns.push_back(run);
                    progress("latency: " + describe(run));
                }
            });
        }
    }
}

void measureLadder(const SuiteOptions &options, CountingListener &listener, const std::vector<Relay *> &relays,
                   BenchResults &results)
{
    for (Relay *relay : relays) {
        // Stays 0 when no loss-free rate was found at 1x4; the 500 Mbit/s load is then the only
        // one.
        double capacity = 0;
        for (const ThroughputSeries &series : results.throughput) {
            if (series.relay == relay->name() && series.shape == "1x4" && !series.best.empty()) {
                std::vector<double> rates;
                for (const RunResult &run : series.best)
                    rates.push_back(run.sentDps);
                capacity = median(rates);
            }
        }
        std::vector<double> loads;
        loads.push_back(datagramsPerSecond(500));
        // A capacity of 100000 datagrams/s gives loads of 80000, 120000 and 150000: one below the
        // loss-free rate and two above it.
        for (const double share : {0.8, 1.2, 1.5})
            if (capacity > 0)
                loads.push_back(share * capacity);
        withRelay(*relay, {1, 4}, listener, [&](const PathSockets &paths) {
            for (const double dps : loads) {
                LoadPlan plan;
                plan.datagramsPerSecond = dps;
                plan.seconds = options.stepSeconds;
                results.allRuns.push_back(runLoad(*relay, paths, listener, plan));
                progress("load ladder: " + describe(results.allRuns.back()));
            }
        });
    }
}

void measureStalls(CountingListener &listener, EngineRelay &engine, BenchResults &results)
{
    withRelay(engine, {1, 4}, listener, [&](const PathSockets &paths) {
        // Once each: what is lost depends on the buffer, not on noise.
        for (const int stallMs : {250, 500, 1000}) {
            const StallResult stall = runStall(engine, paths, listener, 20, stallMs);
            results.allRuns.push_back(stall.run);
            progress("stall " + std::to_string(stallMs) + " ms: " + describe(stall.run));
            results.stalls.push_back(stall);
        }
    });
}

// The same 20 Mbit/s spread over more senders: every group has a socket of
// its own towards the listener, which the event loop must not have to walk
// on each wake-up. The shapes take turns, as the relays do above.
void measureGroupScaling(const SuiteOptions &options, CountingListener &listener, EngineRelay &engine,
                         BenchResults &results)
{
    for (int rep = 0; rep < options.reps; ++rep) {
        for (const TrafficShape shape : {TrafficShape{1, 4}, TrafficShape{100, 4}, TrafficShape{1000, 4}}) {
            withRelay(engine, shape, listener, [&](const PathSockets &paths) {
                // Every link's first datagram opens its group's socket; that
                // belongs to no steady state, so a short warm-up sends them.
                LoadPlan warmUp;
                warmUp.datagramsPerSecond = datagramsPerSecond(200);
                // Time for one and a half datagrams per link, plus 50 ms: the 4000 links of 1000x4
                // get the time of 6000 datagrams, the 4 links of 1x4 that of 6.
                warmUp.seconds = 1.5 * shape.paths() / warmUp.datagramsPerSecond + 0.05;
                runLoad(engine, paths, listener, warmUp);
                LoadPlan plan;
                plan.datagramsPerSecond = datagramsPerSecond(20);
                plan.seconds = options.latencySeconds;
                results.groupScaling.push_back(runLoad(engine, paths, listener, plan));
                results.allRuns.push_back(results.groupScaling.back());
                // Changes the copy in allRuns, not the one in groupScaling. writePlot then passes
                // over it, while checkSection still counts its drops and failed sends.
                results.allRuns.back().steady = false; // another shape than the plot's lines
                progress("groups: " + describe(results.groupScaling.back()));
            });
        }
    }
}

} // namespace bench
