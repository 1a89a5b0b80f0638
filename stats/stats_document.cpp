#include "stats_document.h"

#include "srtla_engine.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>
#include <limits>

namespace stats {

namespace {

// Payload of a full-sized SRT data packet: packet counts in bytes before
// the first data packet tells the stream's own size.
constexpr double fullPayloadBytes = 1316.0;
constexpr double srtHeaderBytes = 16.0;

// Integers through qint64: a double would be written as one.
QJsonValue integer(quint64 value)
{
    return QJsonValue(qint64(qMin<quint64>(value, quint64(std::numeric_limits<qint64>::max()))));
}

QJsonValue integer(qint64 value)
{
    return QJsonValue(qMax<qint64>(value, 0));
}

double megabits(double bytesPerSecond)
{
    return bytesPerSecond * 8.0 / 1e6;
}

QJsonArray links(const GroupFigures &figures)
{
    QJsonArray out;
    for (const LinkFigures &link : figures.links) {
        out.append(QJsonObject{
            {QStringLiteral("link"), integer(qint64(link.number))},
            {QStringLiteral("bitrate"), integer(link.bitsPerSecond / 1000)},
            {QStringLiteral("packets"), integer(link.packets)},
            {QStringLiteral("bytes"), integer(link.bytes)},
            {QStringLiteral("share"), link.share},
            {QStringLiteral("idle"), double(qMax<qint64>(link.idleMs, 0)) / 1000.0},
            {QStringLiteral("age"), integer(link.ageMs / 1000)},
            {QStringLiteral("rtt"), link.rttMs},
        });
    }
    return out;
}

} // namespace

QJsonObject publisher(const GroupFigures &figures)
{
    const double payloadBytes
        = figures.dataPackets > 0 ? double(figures.dataBytes) / double(figures.dataPackets) : fullPayloadBytes;
    const double packetBytes = payloadBytes + srtHeaderBytes;
    // Everything the sender sends reaches the listener through the engine:
    // its receive rate is the group's.
    const double recvRate = double(figures.bitsPerSecond) / 1e6;
    double rttMs = 0.0;
    double rttVarianceMs = 0.0;
    double bandwidth = 0.0;
    qint64 bufferMs = 0;
    if (const std::optional<srt::FullAck> &ack = figures.listenerAck) {
        rttMs = ack->rttUs / 1000.0;
        rttVarianceMs = ack->rttVarianceUs / 1000.0;
        bandwidth = megabits(double(ack->capacityPacketsPerSecond) * packetBytes);
        // What the buffer holds, in packets, over the rate they come at. The
        // listener's own packet rate is taken between packets of a burst,
        // far above the stream's.
        const quint32 held = figures.largestAvailableBuffer - qMin(ack->availableBuffer, figures.largestAvailableBuffer);
        const double packetsPerSecond = double(figures.bitsPerSecond) / 8.0 / packetBytes;
        if (packetsPerSecond >= 1.0)
            bufferMs = qint64(double(held) * 1000.0 / packetsPerSecond);
    }
    const auto lostBytes = quint64(double(figures.lostPackets) * payloadBytes);
    const auto droppedBytes = quint64(double(figures.droppedPackets) * payloadBytes);

    return QJsonObject{
        {QStringLiteral("bitrate"), integer(figures.bitsPerSecond / 1000)},
        {QStringLiteral("rtt"), rttMs},
        {QStringLiteral("rttVar"), rttVarianceMs},
        {QStringLiteral("uptime"), integer(figures.uptimeMs / 1000)},
        {QStringLiteral("mbpsRecvRate"), recvRate},
        {QStringLiteral("mbpsBandwidth"), bandwidth},
        {QStringLiteral("msRcvBuf"), integer(bufferMs)},
        {QStringLiteral("pktRcvLoss"), integer(figures.lostPackets)},
        {QStringLiteral("bytesRcvLoss"), integer(lostBytes)},
        {QStringLiteral("pktRcvDrop"), integer(figures.droppedPackets)},
        {QStringLiteral("bytesRcvDrop"), integer(droppedBytes)},
        {QStringLiteral("dropped_pkts"), integer(figures.droppedPackets)},
        {QStringLiteral("group"), figures.shortId},
        {QStringLiteral("links"), links(figures)},
    };
}

QByteArray document(const SrtlaEngine &engine, const QString &feedKey)
{
    return document(engine.figures(), feedKey, engine.configuredCameraPorts());
}

QByteArray document(QList<GroupFigures> all, const QString &feedKey, const QHash<QString, quint16> &cameras)
{
    // The one the listener answered last first: it takes a stream id two
    // callers share.
    std::stable_sort(all.begin(), all.end(), [](const GroupFigures &a, const GroupFigures &b) {
        const qint64 aIdle = a.listenerIdleMs < 0 ? std::numeric_limits<qint64>::max() : a.listenerIdleMs;
        const qint64 bIdle = b.listenerIdleMs < 0 ? std::numeric_limits<qint64>::max() : b.listenerIdleMs;
        return aIdle < bIdle;
    });
    // Each listener's key, by the port GroupFigures names it with. A
    // camera's id is its listener's alone: a stream that names it
    // elsewhere, or before the camera's caller is through, would tell a
    // switcher that camera is live.
    QHash<quint16, QString> listenerKeys;
    for (auto camera = cameras.cbegin(); camera != cameras.cend(); ++camera) {
        if (camera.value() != 0 && !camera.key().isEmpty() && camera.key() != feedKey)
            listenerKeys.insert(camera.value(), camera.key());
    }
    if (!feedKey.isEmpty())
        listenerKeys.insert(0, feedKey);

    QJsonObject publishers;
    for (const GroupFigures &figures : std::as_const(all)) {
        const QString listenerKey = figures.feedsListener ? listenerKeys.value(figures.listenerPort) : QString();
        // Anyone may send a handshake naming any stream: only one the
        // listener took is published under its name.
        const bool underStreamId = figures.listenerHolds && !figures.streamId.isEmpty()
            && figures.streamId != feedKey && !cameras.contains(figures.streamId)
            && !publishers.contains(figures.streamId);
        if (listenerKey.isEmpty() && !underStreamId)
            continue;
        const QJsonObject object = publisher(figures);
        if (!listenerKey.isEmpty())
            publishers.insert(listenerKey, object);
        if (underStreamId)
            publishers.insert(figures.streamId, object);
    }
    const QJsonObject root{{QStringLiteral("publishers"), publishers}, {QStringLiteral("status"), QStringLiteral("ok")}};
    return QJsonDocument(root).toJson(QJsonDocument::Compact);
}

} // namespace stats
