// Traffic back to the sender: SRTLA acknowledgements per link, and the local
// SRT listener's answers, SRT ACKs over every link and all else over the
// link that carried the sender's latest SRT traffic.
#include "platform/datagram_io.h"
#include "platform/socket_tuning.h"
#include "srtla_engine.h"
#include "srtla_group.h"
#include "srtla_packets.h"
#include "srt_control.h"

namespace {

constexpr int drainBudget = 1024;
// As on the SRTLA socket: a wake-up mostly finds a single answer.
constexpr int firstBatchSize = 4;

} // namespace

void SrtlaEngine::sendDueAcks(Path &path, const Endpoint &source)
{
    while (path.pendingAcks.size() >= srtla::sequencesPerAck) {
        sendToEndpoint(srtla::makeAck(path.pendingAcks.first(srtla::sequencesPerAck)), source);
        path.pendingAcks.remove(0, srtla::sequencesPerAck);
    }
}

void SrtlaEngine::readSrtDatagrams(const QByteArray &id)
{
    const auto found = groups.constFind(id);
    if (found == groups.cend() || !found.value()->srtSocket)
        return;
    // Held so that a slot reacting to what follows cannot destroy the socket
    // while it is being read.
    const GroupPointer group = found.value();
    SrtSocket &srt = *group->srtSocket;
    const qint64 now = elapsedMs();

    // A datagram the listener's port refused wakes the socket up too; Qt
    // would only say "no datagram available".
    for (const QString &error : socket_tuning::takePendingErrors(srt))
        reportSrtSocketError(id, error);

    if (group->watchKey != 0) {
        // Batches straight from the socket. An error report ends the drain
        // and is not logged here: the socket also queued it for
        // takePendingErrors, and the watch wakes the socket for it again.
        const auto fd = std::intptr_t(srt.socketDescriptor());
        const int batchSize = int(batchSlots.size());
        for (int budget = drainBudget, wanted = firstBatchSize;
             budget > 0 && srt.state() == QAbstractSocket::ConnectedState; wanted = batchSize) {
            const int received = datagram_io::receive(fd, batchSlots.data(), wanted);
            if (received <= 0)
                break;
            for (int i = 0; i < received && srt.state() == QAbstractSocket::ConnectedState; ++i) {
                const datagram_io::Slot &slot = batchSlots[size_t(i)];
                // Longer than any SRT datagram, and cut short by the slot.
                if (slot.size <= slot.capacity)
                    takeListenerDatagram(*group, QByteArray::fromRawData(slot.data, slot.size), now);
            }
            budget -= received;
            if (received < wanted)
                break;
        }
        return;
    }

    // Read until the socket reports it empty or reports an error (the
    // listener's port refused, which errorOccurred logs): either read re-arms
    // its notification, and what is still waiting wakes it again. Reading on
    // past errors would cost a read per report while they keep coming.
    char *buffer = receiveBuffer.data();
    for (int budget = drainBudget; budget > 0 && srt.state() == QAbstractSocket::ConnectedState; --budget) {
        const qint64 size = srt.readDatagram(buffer, receiveBuffer.size());
        if (size < 0)
            break;
        takeListenerDatagram(*group, QByteArray::fromRawData(buffer, int(size)), now);
    }
}

void SrtlaEngine::takeListenerDatagram(Group &group, const QByteArray &datagram, qint64 now)
{
    switch (group.caller.listenerSaid(datagram, now)) {
    case CallerSession::Outcome::Connected:
        if (group.caller.hasTurn())
            endCallerTurn(listenerPortOf(group));
        break;
    case CallerSession::Outcome::Released:
        // The listener is free: a caller held back by this stream need not
        // wait out the hold.
        callerTimer.start(0);
        break;
    case CallerSession::Outcome::Refused:
    case CallerSession::Outcome::Nothing:
        break;
    }
    if (group.route) {
        // The route keeps its probe's answer from the caller, and answers it
        // with the caller's conclusion.
        performRoute(group, group.route->fromListener(datagram, listenerPortOf(group), now), now);
        return;
    }
    handleSrtDatagram(group, datagram, now);
}

void SrtlaEngine::handleSrtDatagram(const Group &group, const QByteArray &datagram, qint64 now)
{
    if (group.paths.isEmpty())
        return;
    if (srtla::isPacket(datagram, srtla::typeSrtAck, -1)) {
        // Only full ACKs are answered with an ACKACK; their number is the
        // header's type-specific word.
        if (group.listenerReport.noteAck(datagram)) {
            if (const std::optional<srt::ControlHeader> header = srt::readControlHeader(datagram))
                group.ackTimes.sent(header->typeInfo, now);
        }
        for (auto path = group.paths.cbegin(); path != group.paths.cend(); ++path)
            sendToEndpoint(datagram, path.key());
        return;
    }
    if (srtla::isPacket(datagram, srtla::typeSrtNak, -1))
        group.listenerReport.noteNak(datagram);
    if (group.hasLastAddress)
        sendToEndpoint(datagram, group.lastAddress);
}
