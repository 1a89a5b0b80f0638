#include "srtla_read_pacing.h"

#include <algorithm>

namespace {

// The wait aims at about this many datagrams per wake-up.
constexpr double gapsPerHold = 3;
// Waits go on while they gather at least this many datagrams...
constexpr double worthwhileGathering = 1.5;
// ...and otherwise one read in this many tries one.
constexpr int readsPerTry = 32;
// Longer gaps count as this long: a pause must not take long to forget.
constexpr double longestGapUs = 2.0 * ReadPacing::longestHoldUs;
// Weights in the smoothed figures: of a datagram in the gap, of a wait in
// what waits gather.
constexpr double gapWeight = 1.0 / 8;
constexpr double gatheredWeight = 1.0 / 4;

} // namespace

int ReadPacing::holdAfterRead(qint64 nowUs, int datagrams)
{
    const bool afterHold = held;
    held = false;
    if (lastReadUs < 0) {
        lastReadUs = nowUs;
        return 0;
    }
    const double elapsed = double(nowUs - lastReadUs);
    lastReadUs = nowUs;
    // A wait that found nothing tells that datagrams are at least that far
    // apart.
    const double gap = std::min(datagrams > 0 ? elapsed / datagrams : elapsed, longestGapUs);
    // Each datagram is one look at the gap: a wait that gathered many tells
    // at once that the stream has become faster.
    const double weight = std::min(1.0, std::max(1, datagrams) * gapWeight);
    gapUs = gapUs < 0 ? gap : gapUs + (gap - gapUs) * weight;
    if (afterHold)
        gathered += (datagrams - gathered) * gatheredWeight;
    // A trickle slower than the longest hold would find nothing waiting.
    if (datagrams == 0 || gapUs >= longestHoldUs)
        return 0;
    if (gathered < worthwhileGathering && ++readsSinceTry < readsPerTry)
        return 0;
    readsSinceTry = 0;
    held = true;
    return int(std::min(gapUs * gapsPerHold, double(longestHoldUs)));
}

void ReadPacing::readInterrupted(qint64 nowUs)
{
    lastReadUs = nowUs;
    held = false;
}

void ReadPacing::reset()
{
    *this = ReadPacing();
}
