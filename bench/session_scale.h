#pragma once

#include <cstdint>

namespace bench {

struct SessionScaleResult
{
    int groups = 0;
    int pathsPerGroup = 0;
    int registeredPaths = 0;
    int leftAfterSweep = -1;
    double registerMs = 0;        // REG1, REG2s and a first datagram per link
    int64_t rssDeltaBytes = 0;    // resident set, first round
    int64_t heapDeltaBytes = 0;   // malloc'd bytes in use, median of rounds
    double sweepIdleMedianUs = 0; // cleanupSessions() with nothing to remove
    double sweepIdleMaxUs = 0;
    double sweepAllMs = 0;        // cleanupSessions() removing everything, median
};

// Fills a fresh engine with `groups` senders of `pathsPerGroup` links each,
// fed past its socket (each link sends one datagram, so every group opens its
// socket to the listener), then times its sweep with nothing to remove and
// with everything expired, over `rounds` rounds.
SessionScaleResult measureSessionScale(int groups, int pathsPerGroup, int rounds);

} // namespace bench
