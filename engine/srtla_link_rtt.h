#pragma once

#include <QtGlobal>

#include <array>
#include <optional>

// Each link's round trip, as far as the receiver can see it. The listener's
// full ACKs go to the sender over every link, and the sender answers each
// with an ACKACK of the same number over one link of its choice: the time
// from passing an ACK on to its ACKACK arriving over a link is that link's
// way in plus the quickest link's way out. A link that carries no ACKACK
// keeps the round trip it had.

// When the latest full ACKs went out, by their number. One note per full
// ACK (every 10 ms) and one look-up per ACKACK: no allocation.
class AckTimes
{
public:
    void sent(quint32 ackNumber, qint64 nowMs);
    // Milliseconds since ACK `ackNumber` went out, once: a repeated ACKACK
    // and one for an ACK too old to be kept count nothing.
    std::optional<qint64> answered(quint32 ackNumber, qint64 nowMs);

private:
    struct Sent
    {
        quint32 number = 0;
        qint64 atMs = -1;
    };
    // 128 ACKs are 1.28 s of them: round trips of a mobile link fit.
    std::array<Sent, 128> ring{};
    size_t next = 0;
};

// A link's round trip, smoothed as SRT smooths its own (7/8 old, 1/8 new),
// so that one late ACKACK does not make the figure jump.
struct LinkRoundTrip
{
    void sample(qint64 ms) { rttMs = rttMs < 0 ? double(ms) : (rttMs * 7.0 + double(ms)) / 8.0; }
    // -1 until the sender answered an ACK over this link.
    double rttMs = -1.0;
};
