#pragma once

// What the module's unload step needs from the online requests.

#include <chrono>

namespace tavirel::online {

// Every phase of a request bounded by its own time-out, one after the other:
// no request can take longer than this unless its server keeps trickling.
inline constexpr std::chrono::milliseconds longestRequest{5000 + 5000 + 8000 + 8000};

// Ends the running requests and waits, at most for the bound, until the
// thread pool has left their code: after unload the module's code is gone.
// True when nothing of theirs runs any more.
bool finishRequests(std::chrono::milliseconds bound = longestRequest);

} // namespace tavirel::online
