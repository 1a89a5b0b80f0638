// Datagrams of a registered link: bookkeeping, and hand-over of the SRT
// traffic to the local SRT listener through the group's own socket.
#include "platform/datagram_io.h"
#include "platform/socket_tuning.h"
#include "srtla_engine.h"
#include "srtla_group.h"
#include "srtla_packets.h"
#include "srt_control.h"

#include <algorithm>

namespace {

// Room for the listener's answers while the user-interface thread stalls.
constexpr int srtReceiveBufferBytes = 2 * 1024 * 1024;

} // namespace

SrtlaEngine::SrtSocket::~SrtSocket() = default;

void SrtlaEngine::handlePathDatagram(const GroupPointer &group, Path &path, const QByteArray &datagram,
                                     const Endpoint &source)
{
    const qint64 now = elapsedMs();
    path.lastSeenMs = now;
    group->lastActivityMs = now;
    path.traffic.add(datagram.size());
    group->traffic.add(datagram.size());

    if (srtla::isPacket(datagram, srtla::typeKeepalive, -1)) {
        sendToEndpoint(datagram, source);
        return;
    }
    if (datagram.size() < srtla::srtHeaderSize)
        return;

    group->lastAddress = source;
    group->hasLastAddress = true;

    quint32 sequence = 0;
    if (srtla::srtDataSequence(datagram, sequence)) {
        group->lastSrtMs = now;
        ++group->dataPackets;
        group->dataBytes += quint64(datagram.size() - srtla::srtHeaderSize);
        group->listenerReport.noteData(sequence);
        path.pendingAcks.append(sequence);
        sendDueAcks(path, source);
    } else if (srt::isConnectionRequest(datagram)) {
        if (!group->route && !cameraPorts.isEmpty())
            group->route = std::make_unique<SrtStreamRoute>(StreamPorts{srtPort, cameraPorts}, routeSecret);
        if (group->route)
            routeFromCaller(*group, datagram, now);
        else
            dialListener(*group, datagram, now);
        return;
    } else {
        group->lastSrtMs = now;
        if (srt::isControl(datagram, srt::ControlType::AckAck)) {
            const std::optional<srt::ControlHeader> header = srt::readControlHeader(datagram);
            if (const std::optional<qint64> took = group->ackTimes.answered(header->typeInfo, now))
                path.roundTrip.sample(*took);
        }
    }
    // Until the listener has taken the group's caller, anything else is a
    // stranger's: a real caller's first word is its connection request,
    // and junk would only keep the listener busy.
    if (!group->caller.passesAll())
        return;
    forwardToSrt(*group, datagram);
    // A caller that hangs up frees the listener at once, not at SRT's
    // time-out: whoever waits may be judged now.
    if (srt::isControl(datagram, srt::ControlType::Shutdown) && group->caller.callerShutDown(datagram))
        callerTimer.start(0);
}

void SrtlaEngine::dialListener(Group &group, const QByteArray &request, qint64 now)
{
    // A listener opened again for another caller is that caller's to take
    // first; a caller still dialing feeds nothing yet.
    if (!mayDial(group, listenerPortOf(group), now))
        return;
    noteConnection(group, request);
    // A route's probes are its own to repeat; it keeps what it is answered.
    if (!group.route && group.caller.takesOver(request, now))
        return;
    if (group.caller.callerRequested(request, now))
        awaitListenerAnswer();
    forwardToSrt(group, request);
}

void SrtlaEngine::setCameraPorts(const QHash<QString, quint16> &ports)
{
    cameraPorts = ports;
}

void SrtlaEngine::routeFromCaller(Group &group, const QByteArray &handshake, qint64 now)
{
    performRoute(group, group.route->fromCaller(handshake, now), now);
}

void SrtlaEngine::performRoute(Group &group, const SrtStreamRoute::Action &action, qint64 now)
{
    switch (action.to) {
    case SrtStreamRoute::Action::To::Caller:
        handleSrtDatagram(group, action.datagram, now);
        break;
    case SrtStreamRoute::Action::To::Listener:
        pointGroupAt(group, action.port);
        // What reaches the listener is what a caller of its own would send:
        // the probe is the caller's induction, then its conclusion, so the
        // caller's watch reads them as it reads any caller's.
        if (srt::isConnectionRequest(action.datagram))
            dialListener(group, action.datagram, now);
        else
            forwardToSrt(group, action.datagram);
        break;
    case SrtStreamRoute::Action::To::Nobody:
        break;
    }
    scheduleRouteTick();
}

void SrtlaEngine::pointGroupAt(Group &group, quint16 port)
{
    if (listenerPortOf(group) == port)
        return;
    // A caller that dials again towards another camera: the old listener's
    // connection is not this caller's any more.
    if (SrtSocket *srt = group.srtSocket.get()) {
        if (group.watchKey != 0) {
            watch.unwatch(*srt);
            watchedGroups.remove(group.watchKey);
            group.watchKey = 0;
        }
        srt->blockSignals(true);
        srt->close();
        group.srtSocket.reset();
    }
    group.caller = CallerSession();
    group.listenerPort = port == srtPort ? 0 : port;
}

void SrtlaEngine::scheduleRouteTick()
{
    qint64 next = -1;
    for (const GroupPointer &group : std::as_const(groups)) {
        const qint64 due = group->route ? group->route->nextTickMs() : -1;
        if (due >= 0 && (next < 0 || due < next))
            next = due;
    }
    if (next < 0)
        routeTimer.stop();
    else
        routeTimer.start(int(std::max<qint64>(0, next - elapsedMs())));
}

void SrtlaEngine::tickRoutes()
{
    const qint64 now = elapsedMs();
    const QList<GroupPointer> routed = groups.values();
    for (const GroupPointer &group : routed) {
        if (group->route && group->route->nextTickMs() >= 0 && group->route->nextTickMs() <= now)
            performRoute(*group, group->route->tick(now), now);
    }
    scheduleRouteTick();
}

void SrtlaEngine::forwardToSrt(Group &group, const QByteArray &datagram)
{
    ensureSrtSocket(group);
    // Straight to the connected socket; Qt's write path adds nothing here
    // but cost. A refused datagram is reported on the socket's next read.
    if (group.srtSocket)
        datagram_io::send(std::intptr_t(group.srtSocket->socketDescriptor()), datagram.constData(),
                          int(datagram.size()));
}

void SrtlaEngine::ensureSrtSocket(Group &group)
{
    if (group.srtSocket)
        return;
    group.srtSocket = std::make_unique<SrtSocket>();
    SrtSocket *srt = group.srtSocket.get();
    srt->groupId = group.id;

    const QByteArray id = group.id;
    connect(srt, &QUdpSocket::readyRead, this, [this, id] { readSrtDatagrams(id); });
    connect(srt, &QUdpSocket::errorOccurred, this, [this, id, srt](QAbstractSocket::SocketError error) {
        // The read that finds a drained socket empty is not a fault of it.
        if (!socket_tuning::isEmptyRead(error))
            reportSrtSocketError(id, srt->errorString());
    });
    const quint16 port = listenerPortOf(group);
    srt->connectToHost(srtHost, port, QIODevice::ReadWrite);
    socket_tuning::requestReceiveBuffer(*srt, srtReceiveBufferBytes);
    socket_tuning::keepErrorReports(*srt);
    // A refused port is how a missing SRT listener shows on Windows: the next
    // read fails with it, which reaches the log through errorOccurred, and
    // readSrtDatagrams goes on past that read.
    socket_tuning::ignoreUnreachableReports(*srt, socket_tuning::KeptReports::PortUnreachable);
    const quint64 key = nextWatchKey++;
    if (watch.watch(*srt, key)) {
        group.watchKey = key;
        watchedGroups.insert(key, id);
    }

    emit logMessage(tr("SRT | Gruppe %1 → %2:%3").arg(shortGroupId(id), srtHost.toString()).arg(port));
}

void SrtlaEngine::reportSrtSocketError(const QByteArray &id, const QString &error)
{
    const auto found = groups.constFind(id);
    if (found == groups.cend() || !found.value()->srtSocket)
        return;
    noteListenerRefused(*found.value());
    // While the engine redials, the listener is still coming up.
    if (!found.value()->caller.isRedialing(elapsedMs()))
        emit logMessage(tr("SRT | Gruppe %1: %2").arg(shortGroupId(id), error));
}
