// The figures of groups and links for statistics pages: counted on the
// datagram path with an add or two, turned into rates by the statistics
// tick, gathered here on request.
#include "srt_control.h"
#include "srtla_engine.h"
#include "srtla_group.h"

#include <QHash>

#include <algorithm>

void SrtlaEngine::noteConnection(Group &group, const QByteArray &handshake)
{
    // A new connection names its stream afresh, or not at all, and its
    // sequence numbers start anywhere.
    if (srt::readHandshakeType(handshake) == srt::HandshakeType::Induction) {
        group.streamId.clear();
        group.listenerReport = ListenerReport();
    } else if (const std::optional<QString> id = srt::readStreamId(handshake)) {
        group.streamId = *id;
    }
}

void SrtlaEngine::markRates(Group &group, qint64 now)
{
    const bool closed = group.traffic.mark(now);
    for (Path &path : group.paths) {
        path.traffic.mark(now);
        if (closed)
            path.traffic.markGroup();
    }
}

QList<GroupFigures> SrtlaEngine::figures() const
{
    const qint64 now = elapsedMs();
    QList<GroupFigures> all;
    all.reserve(groups.size());
    // Each listener's latest answered group: its index in `all` and when.
    struct Feeding
    {
        qsizetype index = -1;
        qint64 answerMs = -1;
    };
    QHash<quint16, Feeding> feeding;
    for (const GroupPointer &group : groups) {
        GroupFigures figures;
        figures.shortId = shortGroupId(group->id);
        figures.streamId = group->streamId;
        figures.listenerPort = group->listenerPort;
        figures.bitsPerSecond = group->traffic.bitsPerSecond();
        figures.packets = group->traffic.packets;
        figures.bytes = group->traffic.bytes;
        figures.uptimeMs = now - group->createdMs;
        figures.srtIdleMs = group->lastSrtMs >= 0 ? now - group->lastSrtMs : -1;
        const qint64 listenerWordMs = group->caller.latestListenerWordMs();
        figures.listenerHolds = group->caller.holds(now);
        figures.listenerIdleMs = listenerWordMs >= 0 ? now - listenerWordMs : -1;
        const ListenerReport &report = group->listenerReport;
        figures.listenerAck = report.latestAck;
        figures.largestAvailableBuffer = report.largestAvailableBuffer;
        figures.lostPackets = report.lostPackets;
        figures.droppedPackets = report.droppedPackets;
        figures.dataPackets = group->dataPackets;
        figures.dataBytes = group->dataBytes;

        const quint64 groupInterval = group->traffic.intervalBytes;
        for (const Path &path : group->paths) {
            LinkFigures link;
            link.number = path.number;
            link.address = hostText(path.endpoint.address) + QLatin1Char(':') + QString::number(path.endpoint.port);
            link.bitsPerSecond = path.traffic.bitsPerSecond();
            link.packets = path.traffic.packets;
            link.bytes = path.traffic.bytes;
            // Every byte of a link is one of its group's, counted over the
            // same interval: the shares add up to 1 at most.
            link.share = groupInterval > 0 ? double(path.traffic.groupIntervalBytes) / double(groupInterval) : 0.0;
            link.idleMs = now - path.lastSeenMs;
            link.ageMs = now - path.joinedMs;
            link.rttMs = path.roundTrip.rttMs;
            figures.links.append(link);
        }
        std::sort(figures.links.begin(), figures.links.end(),
                  [](const LinkFigures &a, const LinkFigures &b) { return a.number < b.number; });

        if (figures.listenerHolds) {
            Feeding &latest = feeding[figures.listenerPort];
            if (listenerWordMs > latest.answerMs)
                latest = {all.size(), listenerWordMs};
        }
        all.append(figures);
    }
    for (const Feeding &latest : std::as_const(feeding)) {
        if (latest.index >= 0)
            all[latest.index].feedsListener = true;
    }
    return all;
}
