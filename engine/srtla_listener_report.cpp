#include "srtla_listener_report.h"

namespace {

// A listener's default buffer, in packets.
constexpr size_t maxMissing = 8192;

} // namespace

bool ListenerReport::noteAck(const QByteArray &ack)
{
    // Losses are reported in sequence order, so those the listener now
    // acknowledges past lead the list.
    if (!lossOrder.empty()) {
        if (const std::optional<quint32> acknowledged = srt::readAcknowledged(ack)) {
            while (!lossOrder.empty() && srt::sequenceDistance(lossOrder.front(), *acknowledged) > 0) {
                if (missing.remove(lossOrder.front()))
                    ++droppedPackets;
                lossOrder.pop_front();
            }
        }
    }
    // Light and small ACKs between the full ones change nothing else.
    if (const std::optional<srt::FullAck> full = srt::readFullAck(ack)) {
        latestAck = full;
        largestAvailableBuffer = qMax(largestAvailableBuffer, full->availableBuffer);
        return true;
    }
    return false;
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
        for (quint32 i = 0; i < count && lossOrder.size() < maxMissing; ++i) {
            lossOrder.push_back((first + i) & 0x7fffffffu);
            missing.insert(lossOrder.back());
        }
        hasLoss = true;
        lossHorizon = range.last;
    }
}
