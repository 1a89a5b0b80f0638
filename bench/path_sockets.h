#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

// How the test traffic is spread: senders (SRTLA groups) and links each.
struct TrafficShape
{
    int groups = 1;
    int pathsPerGroup = 4;

    int paths() const { return groups * pathsPerGroup; }
    std::string label() const;
};

// The sending side of a shape: one plain UDP socket per link, each on a port
// of its own and connected to the relay's input port.
class PathSockets
{
public:
    PathSockets(const TrafficShape &shape, uint16_t relayPort);
    ~PathSockets();
    PathSockets(const PathSockets &) = delete;
    PathSockets &operator=(const PathSockets &) = delete;

    bool ok() const { return valid; }
    const TrafficShape &shape() const { return trafficShape; }
    int count() const { return int(fds.size()); }
    int fd(int path) const { return fds.at(size_t(path)); }
    // Link `path` belongs to group path / pathsPerGroup.
    int group(int path) const { return path / trafficShape.pathsPerGroup; }

private:
    TrafficShape trafficShape;
    std::vector<int> fds;
    bool valid = true;
};

} // namespace bench
