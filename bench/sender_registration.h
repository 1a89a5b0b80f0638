#pragma once

#include "path_sockets.h"

#include <string>

namespace bench {

// Registers every group of `paths` with an SRTLA receiver the way a sender
// does, over the sockets themselves: REG1 on the group's first link, then
// REG2 on each link. Blocks; the receiver must be served meanwhile by
// another thread. Returns an empty string or what went wrong.
std::string registerPaths(const PathSockets &paths);

} // namespace bench
