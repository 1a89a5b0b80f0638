#pragma once

#include <QtGlobal>

namespace portmap {

// A router's epoch, the seconds since its mappings began that NAT-PMP and
// PCP put into every answer, held against this machine's clock: when it
// went back, or the two clocks ran apart, the router started afresh and
// lost every mapping (RFC 6887, 8.5; RFC 6886, 3.6).
class EpochWatch
{
public:
    // The epoch of an answer that arrived at nowMs (a monotonic clock);
    // true when the router restarted since the answer before.
    bool restarted(quint32 epoch, qint64 nowMs)
    {
        const bool first = !seen;
        const quint32 previous = lastEpoch;
        const qint64 clientSeconds = (nowMs - lastMs) / 1000;
        seen = true;
        lastEpoch = epoch;
        lastMs = nowMs;
        if (first)
            return false;
        if (qint64(epoch) + 1 < qint64(previous))
            return true;
        const qint64 serverSeconds = qint64(epoch) - qint64(previous);
        return serverSeconds + 2 < clientSeconds - clientSeconds / 16 ||
               clientSeconds + 2 < serverSeconds - serverSeconds / 16;
    }
    void reset() { seen = false; }

private:
    bool seen = false;
    quint32 lastEpoch = 0;
    qint64 lastMs = 0;
};

} // namespace portmap
