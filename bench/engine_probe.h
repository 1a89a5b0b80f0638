#pragma once

#include "srtla_engine.h"
#include "srtla_group.h"

// The engine's private parts the benchmark needs: its port, datagrams fed
// past the socket, the sweep, and session ages. The engine's header names
// this class a friend.
class SrtlaEngineProbe
{
public:
    static quint16 localPort(const SrtlaEngine &engine) { return engine.socket.localPort(); }

    static void feed(SrtlaEngine &engine, const QByteArray &datagram, const Endpoint &from)
    {
        engine.dispatchDatagram(datagram, from);
    }

    // The id a REG1 with `key` from `from` is answered with: the REG1 itself
    // stores nothing to look up.
    static QByteArray issueGroupId(SrtlaEngine &engine, const QByteArray &key, const Endpoint &from)
    {
        return engine.issueGroupId(key, from);
    }

    static void cleanupSessions(SrtlaEngine &engine) { engine.cleanupSessions(); }

    // Makes every link and group look silent for `ms` milliseconds.
    static void ageSessions(SrtlaEngine &engine, qint64 ms)
    {
        const qint64 then = engine.elapsedMs() - ms;
        for (const auto &group : std::as_const(engine.groups)) {
            group->lastActivityMs = then;
            for (auto path = group->paths.begin(); path != group->paths.end(); ++path)
                path->lastSeenMs = then;
        }
    }

    static int groupCount(const SrtlaEngine &engine) { return int(engine.groups.size()); }
    static int pathCount(const SrtlaEngine &engine) { return int(engine.pathIndex.size()); }
    static quint64 datagramsRead(const SrtlaEngine &engine) { return engine.packetsTotal; }
};
