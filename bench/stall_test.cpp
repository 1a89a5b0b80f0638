/*
 * Measures a load run during which the thread that starts it is put to sleep once, with normal
 * running before and after.
 */
#include "stall_test.h"

#include "datagram_format.h"

#include <QTimer>

#include <chrono>
#include <thread>

namespace bench {

namespace {

constexpr int beforeMs = 400;
constexpr int afterMs = 800;

} // namespace

StallResult runStall(EngineRelay &engine, const PathSockets &paths, CountingListener &listener,
                     double megabitsPerSecond, int stallMs)
{
    StallResult stall;
    stall.stallMs = stallMs;
    stall.grantedReceiveBuffer = engine.grantedReceiveBuffer();
    LoadPlan plan;
    plan.datagramsPerSecond = datagramsPerSecond(megabitsPerSecond);
    // For a stall of 300 ms: 400 + 300 + 800 = 1500 ms, so 1.5 s of sending.
    plan.seconds = (beforeMs + stallMs + afterMs) / 1000.0;
    plan.atStart = [stallMs] {
        // Sleeping inside the timer's callback keeps that thread's event loop from handling
        // anything else meanwhile.
        QTimer::singleShot(beforeMs, [stallMs] { std::this_thread::sleep_for(std::chrono::milliseconds(stallMs)); });
    };
    stall.run = runLoad(engine, paths, listener, plan);
    stall.run.steady = false;
    return stall;
}

} // namespace bench
