#pragma once

#include <QDeadlineTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>

namespace portmap {

// The moment by which everything still asked of the router must be over:
// none until the mapper is told to quit. Set from any thread.
class QuitDeadline
{
public:
    void begin(int fromNowMs) { at = QDeadlineTimer(fromNowMs).deadline(); }
    bool begun() const { return at.load() != notSet; }
    // Milliseconds left; -1 while nobody asked to quit.
    qint64 remainingMs() const
    {
        const qint64 deadline = at.load();
        if (deadline == notSet)
            return -1;
        return std::max<qint64>(0, deadline - QDeadlineTimer::current().deadline());
    }

private:
    static constexpr qint64 notSet = std::numeric_limits<qint64>::max();
    std::atomic<qint64> at{notSet};
};

// How long one blocking request may take: its own bound, cut short by the
// quit deadline.
class RequestBudget
{
public:
    RequestBudget(int ms, const QuitDeadline &quit) : own(ms), quit(&quit) {}

    int remainingMs() const
    {
        qint64 left = own.remainingTime();
        const qint64 quitLeft = quit->remainingMs();
        if (quitLeft >= 0)
            left = std::min(left, quitLeft);
        return int(std::max<qint64>(0, left));
    }
    bool spent() const { return remainingMs() == 0; }

private:
    QDeadlineTimer own;
    const QuitDeadline *quit;
};

} // namespace portmap
