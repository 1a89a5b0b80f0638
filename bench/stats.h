#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace bench {

// Nearest-rank percentile of an already sorted sample; 0 when empty.
template<typename T>
T percentile(const std::vector<T> &sorted, double fraction)
{
    if (sorted.empty())
        return T{};
    const size_t rank = size_t(fraction * double(sorted.size() - 1) + 0.5);
    return sorted[std::min(rank, sorted.size() - 1)];
}

template<typename T>
T median(std::vector<T> values)
{
    std::sort(values.begin(), values.end());
    return percentile(values, 0.5);
}

} // namespace bench
