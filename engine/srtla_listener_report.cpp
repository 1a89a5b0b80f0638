#include "srtla_listener_report.h"

namespace {

// A listener's default buffer, in packets.
constexpr qsizetype maxMissing = 8192;

} // namespace

void ListenerReport::noteAck(const QByteArray &ack)
{
    if (!missing.isEmpty()) {
        if (const std::optional<quint32> acknowledged = srt::readAcknowledged(ack)) {
            for (auto number = missing.begin(); number != missing.end();) {
                if (srt::sequenceDistance(*number, *acknowledged) > 0) {
                    ++droppedPackets;
                    number = missing.erase(number);
                } else {
                    ++number;
                }
            }
        }
    }
    // Light and small ACKs between the full ones change nothing else.
    if (const std::optional<srt::FullAck> full = srt::readFullAck(ack)) {
        latestAck = full;
        largestAvailableBuffer = qMax(largestAvailableBuffer, full->availableBuffer);
    }
}

void ListenerReport::noteNak(const QByteArray &datagram)
{
    for (const srt::LossRange &range : srt::readLossRanges(datagram)) {
        quint32 first = range.first;
        if (hasLoss) {
            const qint64 pastHorizon = srt::sequenceDistance(lossHorizon, range.last);
            if (pastHorizon <= 0)
                continue;
            if (pastHorizon < range.count())
                first = (lossHorizon + 1) & 0x7fffffffu;
        }
        const quint32 count = ((range.last - first) & 0x7fffffffu) + 1;
        lostPackets += count;
        for (quint32 i = 0; i < count && missing.size() < maxMissing; ++i)
            missing.insert((first + i) & 0x7fffffffu);
        hasLoss = true;
        lossHorizon = range.last;
    }
}
