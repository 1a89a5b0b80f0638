#pragma once

#include "srt_control.h"

#include <QByteArray>
#include <QtGlobal>

#include <optional>

// What the local SRT listener tells a group's caller about the stream, read
// from its answers on their way back: the latest full ACK and the losses its
// NAKs report.
struct ListenerReport
{
    // Full ACKs come every 10 ms, NAKs only on loss: a few loads each.
    void noteAck(const QByteArray &ack);
    void noteNak(const QByteArray &datagram);

    std::optional<srt::FullAck> latestAck;
    quint32 largestAvailableBuffer = 0;
    quint64 lostPackets = 0;

private:
    // The highest number counted lost. The listener repeats its loss list
    // until the packets come, so only numbers past it count.
    quint32 lossHorizon = 0;
    bool hasLoss = false;
};
