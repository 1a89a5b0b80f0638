/*
 * Opens one connected UDP socket per link of a shape; the first failure stops the constructor and
 * makes ok() false.
 */
#include "path_sockets.h"

#include "udp_socket.h"

namespace bench {

std::string TrafficShape::label() const
{
    return std::to_string(groups) + "x" + std::to_string(pathsPerGroup);
}

PathSockets::PathSockets(const TrafficShape &shape, uint16_t relayPort) : trafficShape(shape)
{
    for (int i = 0; i < shape.paths(); ++i) {
        const int fd = openUdp();
        if (fd < 0 || !connectUdp(fd, relayPort)) {
            // This socket is not in fds yet, so the destructor would not close it.
            closeUdp(fd);
            valid = false;
            return;
        }
        fds.push_back(fd);
    }
}

PathSockets::~PathSockets()
{
    for (const int fd : fds)
        closeUdp(fd);
}

} // namespace bench
