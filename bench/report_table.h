#pragma once

#include "bench_results.h"

#include <string>

namespace bench {

// The results as plain-text tables, with the goals and how they fared.
std::string formatReport(const BenchResults &results);

} // namespace bench
