// Datagrams of a registered link: bookkeeping, and hand-over of the SRT
// traffic to the local SRT listener through the group's own socket.
#include "platform/datagram_io.h"
#include "platform/socket_tuning.h"
#include "srtla_engine.h"
#include "srtla_group.h"
#include "srtla_packets.h"
#include "srt_control.h"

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
        // A listener opened again for another caller is that caller's to
        // take first; a caller still dialing feeds nothing yet.
        if (!mayDial(*group, now))
            return;
        if (group->caller.callerRequested(datagram, now))
            awaitListenerAnswer();
        noteConnection(*group, datagram);
        forwardToSrt(*group, datagram);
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
    srt->connectToHost(srtHost, srtPort, QIODevice::ReadWrite);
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

    emit logMessage(tr("SRT | Gruppe %1 → %2:%3").arg(shortGroupId(id), srtHost.toString()).arg(srtPort));
}

void SrtlaEngine::reportSrtSocketError(const QByteArray &id, const QString &error)
{
    const auto found = groups.constFind(id);
    if (found == groups.cend() || !found.value()->srtSocket)
        return;
    noteListenerRefused(*found.value());
    emit logMessage(tr("SRT | Gruppe %1: %2").arg(shortGroupId(id), error));
}
