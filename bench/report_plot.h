#pragma once

#include "bench_results.h"

#include <string>

namespace bench {

// Delivered throughput and p50/p99 latency against the offered load, one
// line per relay and shape, from every paced run: writes PREFIX-load.dat
// and PREFIX.gp and has gnuplot draw PREFIX.png. Returns gnuplot's verdict.
bool writePlot(const BenchResults &results, const std::string &prefix, std::string &error);

} // namespace bench
