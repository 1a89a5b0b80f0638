#pragma once

#include "bench_results.h"
#include "counting_listener.h"
#include "engine_relay.h"
#include "relay.h"

#include <vector>

namespace bench {

struct SuiteOptions
{
    int reps = 3;
    double seconds = 2;         // zero-loss runs
    double stepSeconds = 0.8;   // bisection and plot-only runs
    double latencySeconds = 1.5;
};

// The measurements of a full run, each adding to `results`. `relays` holds
// the blocking, Qt, batched relay and the engine, in that order.
void measureThroughput(const SuiteOptions &options, CountingListener &listener, const std::vector<Relay *> &relays,
                       BenchResults &results);
void measureLatency(const SuiteOptions &options, CountingListener &listener, const std::vector<Relay *> &relays,
                    BenchResults &results);
// More loads per relay for the plot, below and beyond its capacity; after
// measureThroughput, whose results set them.
void measureLadder(const SuiteOptions &options, CountingListener &listener, const std::vector<Relay *> &relays,
                   BenchResults &results);
void measureStalls(CountingListener &listener, EngineRelay &engine, BenchResults &results);
void measureGroupScaling(const SuiteOptions &options, CountingListener &listener, EngineRelay &engine,
                         BenchResults &results);

} // namespace bench
