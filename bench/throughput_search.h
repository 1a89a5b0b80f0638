#pragma once

#include "load_run.h"

#include <vector>

namespace bench {

struct SearchPlan
{
    double seconds = 2;         // the run that decides the result
    double stepSeconds = 0.8;   // the bisection's runs
    double floodSeconds = 0.4;  // first guess of the capacity
    int steps = 4;
};

struct SearchResult
{
    bool found = false;
    double floodDps = 0;
    RunResult best;              // highest rate with nothing lost over plan.seconds
    std::vector<RunResult> runs; // every run, for the plot
};

// Zero-loss throughput: a flood gives the relay's capacity C, a bisection
// between 0.7 C and 1.05 C finds the highest loss-free rate in short runs,
// and that rate (lowered 5 % at a time if need be) must then also lose
// nothing over a full-length run.
SearchResult findZeroLoss(Relay &relay, const PathSockets &paths, CountingListener &listener,
                          const SearchPlan &plan);

} // namespace bench
