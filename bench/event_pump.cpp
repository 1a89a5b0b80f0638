/*
 * Keeps a Qt event loop turning while something else is awaited, either a condition polled by a
 * timer or a function on a helper thread.
 */
#include "event_pump.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>

#include <atomic>
#include <thread>

namespace bench {

bool pumpUntil(const std::function<bool()> &done, int timeoutMs, int lookEveryMs)
{
    if (done())
        return true;
    const QDeadlineTimer deadline(timeoutMs);
    QEventLoop loop;
    QTimer tick;
    tick.setInterval(lookEveryMs);
    QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
        if (done() || deadline.hasExpired())
            loop.quit();
    });
    tick.start();
    loop.exec();
    // The deadline quits the loop too, so the condition decides the result.
    return done();
}

void runWhilePumping(const std::function<void()> &work)
{
    std::atomic<bool> finished{false};
    std::thread helper([&] {
        work();
        // Set last, as it ends the pumping and lets the caller join.
        finished = true;
    });
    pumpUntil([&] { return finished.load(); }, 24 * 3600 * 1000);
    helper.join();
}

} // namespace bench
