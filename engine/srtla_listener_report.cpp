#include "srtla_listener_report.h"

namespace {

// How far b lies past a in the 31-bit sequence space; negative when it lies
// before.
qint64 distance(quint32 a, quint32 b)
{
    const qint64 ahead = (b - a) & 0x7fffffffu;
    return ahead < 0x40000000 ? ahead : ahead - 0x80000000ll;
}

} // namespace

void ListenerReport::noteAck(const QByteArray &ack)
{
    // Light and small ACKs between the full ones change nothing here.
    if (const std::optional<srt::FullAck> full = srt::readFullAck(ack)) {
        latestAck = full;
        largestAvailableBuffer = qMax(largestAvailableBuffer, full->availableBuffer);
    }
}

void ListenerReport::noteNak(const QByteArray &datagram)
{
    for (const srt::LossRange &range : srt::readLossRanges(datagram)) {
        if (!hasLoss) {
            lostPackets += range.count();
        } else {
            const qint64 pastHorizon = distance(lossHorizon, range.last);
            if (pastHorizon <= 0)
                continue;
            lostPackets += quint64(qMin<qint64>(pastHorizon, range.count()));
        }
        hasLoss = true;
        lossHorizon = range.last;
    }
}
