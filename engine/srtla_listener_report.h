#pragma once

#include "srt_control.h"

#include <QByteArray>
#include <QSet>
#include <QtGlobal>

#include <deque>
#include <optional>

// What the local SRT listener tells a group's caller about the stream, read
// from its answers on their way back: the latest full ACK, the losses its
// NAKs report, and the lost packets it gave up on.
struct ListenerReport
{
    // ACKs come every 10 ms, NAKs only on loss: a few loads each.
    // True for a full ACK, the kind the sender answers with an ACKACK.
    bool noteAck(const QByteArray &ack);
    void noteNak(const QByteArray &datagram);
    // For every SRT data packet of the sender: a retransmission of a lost
    // one is on its way to the listener.
    void noteData(quint32 sequence)
    {
        if (!missing.isEmpty())
            missing.remove(sequence);
    }

    std::optional<srt::FullAck> latestAck;
    quint32 largestAvailableBuffer = 0;
    quint64 lostPackets = 0;
    // Lost packets whose retransmission never came before the listener's
    // ACK moved past them: it played on without them.
    quint64 droppedPackets = 0;

private:
    // The highest number counted lost. The listener repeats its loss list
    // until the packets come, so only numbers past it count.
    quint32 lossHorizon = 0;
    bool hasLoss = false;
    // Numbers reported lost, oldest first, as many as a listener's buffer
    // holds (losses beyond go uncounted as drops); and those of them not
    // sent again since.
    std::deque<quint32> lossOrder;
    QSet<quint32> missing;
};
