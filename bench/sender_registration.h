#pragma once

#include "counting_listener.h"
#include "path_sockets.h"

#include <string>

namespace bench {

// Registers every group of `paths` with an SRTLA receiver the way a sender
// does, over the sockets themselves: REG1 on the group's first link, then
// REG2 on each link. Blocks; the receiver must be served meanwhile by
// another thread. Returns an empty string or what went wrong.
std::string registerPaths(const PathSockets &paths);

// Each registered group's caller dials over its first link, and `sink`
// answers it: the receiver forwards a group's stream only once the listener
// has answered it. Blocks, as registerPaths; the sink's run must not be under
// way. Returns an empty string or what went wrong.
std::string dialPaths(const PathSockets &paths, CountingListener &sink);

} // namespace bench
