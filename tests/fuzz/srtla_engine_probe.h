/*
 * Drives a running SrtlaEngine from within: a caller starts it, feeds it datagrams and listener
 * answers, moves its time on and runs its timer slots by hand, all on the caller's thread. Nothing
 * is stored here but a reference to the engine, so each call acts on the engine's live tables.
 * Those tables name each other by group id and endpoint, and inconsistency() walks them in both
 * directions. It belongs after a whole operation, when the tables should agree again.
 */
#pragma once

#include "srtla_engine.h"
#include "srtla_group.h"
#include "srtla_packets.h"

#include <QByteArray>
#include <QString>

// The engine's private side, for the fuzzer and the engine's tests:
// datagrams past the sockets, the timer slots, its clock, and a check of
// its tables.
class SrtlaEngineProbe
{
public:
    explicit SrtlaEngineProbe(SrtlaEngine &engine) : engine(engine) {}

    // Starts the engine with its timers held: the fuzzer calls their slots
    // itself, so that a run does not depend on the wall clock.
    bool start(quint16 listenPort, quint16 srtPort)
    {
        if (!engine.start(listenPort, QHostAddress::LocalHost, srtPort))
            return false;
        // Stopped only once the engine has started. A failed start returns before this, so the
        // caller can retry with another port, as the fuzzer does.
        engine.cleanupTimer.stop();
        engine.statisticsTimer.stop();
        return true;
    }

    // Lets the fuzzer notice that an earlier input left the engine pointed at another port, and
    // restart it before the next one.
    quint16 srtPort() const { return engine.srtPort; }

    void dispatch(const QByteArray &payload, const Endpoint &from) { engine.dispatchDatagram(payload, from); }

    // The SRT listener's answer to a group, as if read from the group's socket.
    void answer(const QByteArray &groupId, const QByteArray &datagram)
    {
        // An unknown or empty id yields a null pointer and the answer is dropped, so the result of
        // groupRegisteredFrom() can be passed on unchecked.
        const SrtlaEngine::GroupPointer group = engine.groups.value(groupId);
        if (group)
            engine.takeListenerDatagram(*group, datagram, engine.elapsedMs());
    }

    QByteArray groupRegisteredFrom(const Endpoint &endpoint) const
    {
        // Empty when no group is registered from this endpoint.
        return engine.registrationIndex.value(endpoint);
    }

    // An id as a REG1 with `key` from `endpoint` is answered with: the REG1
    // itself stores nothing to look up.
    QByteArray issueGroupId(const QByteArray &key, const Endpoint &endpoint)
    {
        return engine.issueGroupId(key, endpoint);
    }

    void cleanupSessions() { engine.cleanupSessions(); }
    // The caller timer's slot, as the event loop calls it when the timer's
    // turn comes before the sockets' after a busy spell.
    void checkWaitingCallers() { engine.checkWaitingCallers(); }
    void publishStatistics() { engine.publishStatistics(); }

    // Lets `ms` pass for every link and group.
    void age(qint64 ms)
    {
        // The clock stays put and the stamps move back instead: with the clock at 5000, a link
        // last seen at 5000 goes to -4000 after age(9000) and counts as idle for 9000 ms. Stamps
        // may thus turn negative. They must all move by the same amount, or a link could seem idle
        // for longer than it has existed; a new time stamp in a group or path needs its line here.
        for (const SrtlaEngine::GroupPointer &group : std::as_const(engine.groups)) {
            group->lastActivityMs -= ms;
            group->createdMs -= ms;
            group->caller.shiftTimes(ms);
            group->traffic.markMs -= ms;
            for (Path &path : group->paths) {
                path.lastSeenMs -= ms;
                path.joinedMs -= ms;
                path.traffic.markMs -= ms;
            }
        }
    }

    void removeAllGroups()
    {
        // The ids are copied first, because removing groups while iterating over the table would
        // invalidate the iterator.
        const QList<QByteArray> ids = engine.groups.keys();
        for (const QByteArray &id : ids)
            engine.removeGroup(id, QString());
    }

    // The first way the tables contradict each other, or an empty string.
    QString inconsistency() const
    {
        for (auto i = engine.pathIndex.cbegin(); i != engine.pathIndex.cend(); ++i) {
            const SrtlaEngine::GroupPointer group = engine.groups.value(i.value());
            if (!group)
                return QStringLiteral("a link names a group that is gone");
            if (!group->paths.contains(i.key()))
                return QStringLiteral("a link is indexed for a group that lacks it");
        }
        for (auto i = engine.registrationIndex.cbegin(); i != engine.registrationIndex.cend(); ++i) {
            const SrtlaEngine::GroupPointer group = engine.groups.value(i.value());
            if (!group || group->registeredFrom != i.key())
                return QStringLiteral("a registration names the wrong group");
        }
        // Each registration was just matched to the group registered from that endpoint, so equal
        // numbers leave no group without one.
        if (engine.registrationIndex.size() != engine.groups.size())
            return QStringLiteral("groups and registrations differ in number");
        // Together with the lookup of each group's sender key below, equal numbers rule out a
        // leftover key whose group is gone.
        if (engine.senderKeyIndex.size() != engine.groups.size())
            return QStringLiteral("groups and sender keys differ in number");
        for (auto g = engine.groups.cbegin(); g != engine.groups.cend(); ++g) {
            const Group &group = *g.value();
            if (group.id != g.key() || group.id.size() != srtla::groupIdSize
                || group.senderKey != group.id.left(srtla::senderKeySize))
                return QStringLiteral("a group's id does not match its key");
            if (engine.registrationIndex.value(group.registeredFrom) != group.id)
                return QStringLiteral("a group is not indexed by its registration");
            if (engine.senderKeyIndex.value(group.senderKey) != group.id)
                return QStringLiteral("a group is not indexed by its sender key");
            if (group.paths.size() > 16)
                return QStringLiteral("a group has more links than it may");
            for (auto p = group.paths.cbegin(); p != group.paths.cend(); ++p) {
                if (p->endpoint != p.key() || engine.pathIndex.value(p.key()) != group.id)
                    return QStringLiteral("a group's link is not indexed");
                // Only membership is tested here; the link counts are compared network by network
                // further down.
                if (!engine.networkShare.hasGroup(NetworkShare::networkOf(p.key().address), group.id))
                    return QStringLiteral("a group's link is missing from its network's share");
                if (p->pendingAcks.size() >= srtla::sequencesPerAck)
                    return QStringLiteral("a link holds a full acknowledgement it never sent");
            }
        }
        for (auto w = engine.watchedGroups.cbegin(); w != engine.watchedGroups.cend(); ++w) {
            const SrtlaEngine::GroupPointer group = engine.groups.value(w.value());
            if (!group || group->watchKey != w.key() || !group->srtSocket)
                return QStringLiteral("a watched socket names no group holding it");
        }
        // The reverse direction of the loop above. A key of 0 means the group's socket is not
        // watched, so it has no entry to compare.
        for (const SrtlaEngine::GroupPointer &group : std::as_const(engine.groups)) {
            if (group->watchKey != 0 && engine.watchedGroups.value(group->watchKey) != group->id)
                return QStringLiteral("a group's socket is watched under a key that names another");
        }
        if (engine.groups.size() > engine.groupLimit)
            return QStringLiteral("more groups than the table holds");
        // Each network's share against the links themselves.
        qsizetype shared = 0;
        for (const quint64 network : engine.networkShare.networks()) {
            const int links = engine.networkShare.links(network);
            const QList<NetworkShare::Member> members = engine.networkShare.groups(network);
            if (links > NetworkShare::linksPerNetwork || members.size() > NetworkShare::groupsPerNetwork)
                return QStringLiteral("a network holds more than its share");
            int counted = 0;
            for (const NetworkShare::Member &member : members) {
                const SrtlaEngine::GroupPointer group = engine.groups.value(member.groupId);
                if (!group)
                    return QStringLiteral("a network's share names a group that is gone");
                // Recounted from the group's own paths, since one group may span networks: with
                // two links in one and one in another, it must be listed with 2 and 1.
                int own = 0;
                for (auto p = group->paths.cbegin(); p != group->paths.cend(); ++p)
                    own += NetworkShare::networkOf(p.key().address) == network ? 1 : 0;
                if (own != member.links)
                    return QStringLiteral("a network's share miscounts a group's links");
                counted += member.links;
            }
            if (counted != links)
                return QStringLiteral("a network's links do not add up");
            shared += links;
        }
        // Every link belongs to one network, so the totals must add up to the indexed links:
        // networks holding 2 and 1 need three entries in pathIndex.
        if (shared != engine.pathIndex.size())
            return QStringLiteral("links and network shares differ in number");
        return {};
    }

private:
    // Not owned: the engine must outlive the probe.
    SrtlaEngine &engine;
};
