#pragma once

#include "load_run.h"
#include "session_scale.h"
#include "stall_test.h"

#include <string>
#include <vector>

namespace bench {

// One relay and traffic shape: the zero-loss search of every repetition.
struct ThroughputSeries
{
    std::string relay;
    std::string shape;
    std::vector<RunResult> best; // one per search that found a rate
    std::vector<int> bestRound;  // the repetition each of those came from
    int searches = 0;
};

// One relay at one offered load, every repetition.
struct LatencySeries
{
    std::string relay;
    double megabitsPerSecond = 0;
    std::vector<RunResult> runs;
};

struct BenchResults
{
    std::string machine;
    std::string settings;
    std::vector<ThroughputSeries> throughput;
    std::vector<LatencySeries> latency;
    std::vector<StallResult> stalls;
    SessionScaleResult sessions;
    std::vector<RunResult> groupScaling; // engine at 20 Mbit/s over more and more groups
    std::vector<RunResult> allRuns; // for the plot
    double wallSeconds = 0;
};

} // namespace bench
