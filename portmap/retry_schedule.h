#pragma once

#include <QtGlobal>

#include <algorithm>

namespace portmap {

// How long to wait before asking again for a port that is not open: a
// router that is not there yet (Wi-Fi still connecting, a router that
// boots) is asked every few seconds for the first minutes, then less and
// less, but at least once a minute.
struct RetrySchedule
{
    static constexpr int eagerMs = 4000;
    static constexpr qint64 eagerForMs = 5 * 60 * 1000;
    static constexpr int slowestMs = 60 * 1000;

    // unmappedForMs: since the port was last open, or asked for. Counted
    // from the start of the look that failed.
    static int nextDelayMs(qint64 unmappedForMs, int previousDelayMs)
    {
        if (unmappedForMs < eagerForMs)
            return eagerMs;
        return std::min(slowestMs, std::max(2 * previousDelayMs, 2 * eagerMs));
    }
};

} // namespace portmap
