#pragma once

#include <functional>

namespace bench {

// Runs the calling thread's Qt event loop until done() holds (looked at
// every lookEveryMs) or timeoutMs pass; true when done() held. Each look
// wakes the loop, which costs the thread being measured a little.
bool pumpUntil(const std::function<bool()> &done, int timeoutMs, int lookEveryMs = 5);

// Runs `work` on a helper thread while this thread's event loop keeps
// serving the engine, and returns when the work is done.
void runWhilePumping(const std::function<void()> &work);

} // namespace bench
