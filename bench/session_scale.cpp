#include "session_scale.h"

#include "bench_clock.h"
#include "datagram_format.h"
#include "engine_probe.h"
#include "event_pump.h"
#include "stats.h"
#include "udp_socket.h"

#include <malloc.h>
#include <unistd.h>

#include <fstream>
#include <vector>

namespace bench {

namespace {

constexpr int idleSweeps = 21;

int64_t residentBytes()
{
    std::ifstream statm("/proc/self/statm");
    int64_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

int64_t heapInUse()
{
    const struct mallinfo2 info = mallinfo2();
    return int64_t(info.uordblks + info.hblkhd);
}

// Link `path` of group `group`: an address of its own in 127/8, so nothing
// on this machine answers what the engine sends there.
Endpoint endpointOf(int group, int path)
{
    return Endpoint{QHostAddress(quint32(0x7f500000u + quint32(group))), quint16(20000 + path)};
}

QByteArray registration(quint16 type, const QByteArray &field)
{
    QByteArray packet(2, Qt::Uninitialized);
    packet[0] = char(type >> 8);
    packet[1] = char(type & 0xff);
    packet.append(field);
    packet.resize(258, '\0');
    return packet;
}

// One round: returns false when the engine did not take every link.
bool fill(SrtlaEngine &engine, int groups, int pathsPerGroup)
{
    QByteArray data(datagramBytes, '\0');
    for (int group = 0; group < groups; ++group) {
        // A key of its own per group: the engine ends a group whose key
        // registers again.
        QByteArray key(128, '\x5a');
        key[0] = char(group >> 8);
        key[1] = char(group & 0xff);
        SrtlaEngineProbe::feed(engine, registration(0x9200, key), endpointOf(group, 0));
        // The answer went to an address nothing reads: an id issued alike
        // stands in for it.
        const QByteArray id = SrtlaEngineProbe::issueGroupId(engine, key, endpointOf(group, 0));
        for (int path = 0; path < pathsPerGroup; ++path) {
            SrtlaEngineProbe::feed(engine, registration(0x9201, id), endpointOf(group, path));
            fillDatagram(data.data(), uint32_t(path), Stamp{0, uint32_t(path), 0});
            SrtlaEngineProbe::feed(engine, data, endpointOf(group, path));
        }
    }
    return SrtlaEngineProbe::pathCount(engine) == groups * pathsPerGroup;
}

} // namespace

SessionScaleResult measureSessionScale(int groups, int pathsPerGroup, int rounds)
{
    SessionScaleResult result;
    result.groups = groups;
    result.pathsPerGroup = pathsPerGroup;

    // Where the groups' sockets send their one datagram; never read.
    const int sink = openUdp();
    SrtlaEngine engine;
    if (sink < 0 || !engine.start(0, QHostAddress::LocalHost, localPort(sink))) {
        closeUdp(sink);
        return result;
    }

    std::vector<double> registerMs, heapDelta, sweepAll, sweepIdle;
    for (int round = 0; round < rounds; ++round) {
        pumpUntil([] { return false; }, 50); // settle deferred work first
        const int64_t rssBefore = residentBytes();
        const int64_t heapBefore = heapInUse();
        const int64_t registerStart = monotonicNs();
        fill(engine, groups, pathsPerGroup);
        registerMs.push_back(double(monotonicNs() - registerStart) / 1e6);
        result.registeredPaths = SrtlaEngineProbe::pathCount(engine);
        pumpUntil([] { return false; }, 50);
        if (round == 0)
            result.rssDeltaBytes = residentBytes() - rssBefore;
        heapDelta.push_back(double(heapInUse() - heapBefore));

        for (int i = 0; i < idleSweeps; ++i) {
            const int64_t start = monotonicNs();
            SrtlaEngineProbe::cleanupSessions(engine);
            sweepIdle.push_back(double(monotonicNs() - start) / 1e3);
        }
        SrtlaEngineProbe::ageSessions(engine, 60000);
        const int64_t start = monotonicNs();
        SrtlaEngineProbe::cleanupSessions(engine);
        sweepAll.push_back(double(monotonicNs() - start) / 1e6);
        result.leftAfterSweep = SrtlaEngineProbe::pathCount(engine) + SrtlaEngineProbe::groupCount(engine);
    }
    engine.stop();
    closeUdp(sink);

    result.registerMs = median(registerMs);
    result.heapDeltaBytes = int64_t(median(heapDelta));
    result.sweepIdleMedianUs = median(sweepIdle);
    result.sweepIdleMaxUs = *std::max_element(sweepIdle.begin(), sweepIdle.end());
    result.sweepAllMs = median(sweepAll);
    return result;
}

} // namespace bench
