#include "srtla_engine.h"

#include "platform/socket_tuning.h"
#include "srtla_group.h"
#include "srtla_packets.h"

#include <QNetworkInterface>

#include <cstring>

namespace {

// Large enough that a stall of the user-interface thread of a second or so
// at typical IRL bitrates does not make the kernel drop datagrams.
constexpr int clientReceiveBufferBytes = 8 * 1024 * 1024;
// Datagrams handled per notification at most, so that a flood cannot keep
// the user-interface thread in one handler; the rest comes next time round.
constexpr int drainBudget = 4096;
// Any UDP datagram fits, so oversized ones are counted with their true size.
constexpr int datagramBufferSize = 65536;
// Datagrams read per call past Qt, each slot larger than any datagram that
// is handled (longer ones are only counted).
constexpr int batchSize = 32;
constexpr int slotSize = 2048;
// The first read of a wake-up asks for a few only: at a stream's rate a
// wake-up mostly finds a single datagram, and every slot asked for costs
// setting up.
constexpr int firstBatchSize = 4;
// The SRTLA socket's key in the watch; the groups' sockets count up from 1.
constexpr quint64 socketWatchKey = 0;

Endpoint endpointOf(const datagram_io::Slot &slot)
{
    if (slot.isIpv4())
        return Endpoint{QHostAddress(slot.ipv4()), slot.port};
    QHostAddress address(slot.address);
    if (slot.scopeId != 0) {
        QString name = QNetworkInterface::interfaceNameFromIndex(int(slot.scopeId));
        address.setScopeId(name.isEmpty() ? QString::number(slot.scopeId) : name);
    }
    return Endpoint{address, slot.port};
}

// A dual-stack socket gives IPv4 senders as v4-mapped IPv6 addresses; as
// plain IPv4 they compare, hash and print as an IPv4 socket's did.
void unmapIpv4(QHostAddress &address)
{
    if (address.protocol() != QAbstractSocket::IPv6Protocol)
        return;
    bool mapped = false;
    const quint32 ipv4 = address.toIPv4Address(&mapped);
    if (mapped)
        address.setAddress(ipv4);
}

} // namespace

SrtlaEngine::SrtlaEngine(QObject *parent)
    : QObject(parent), srtHost(QHostAddress::LocalHost), receiveBuffer(datagramBufferSize, Qt::Uninitialized),
      batchBuffer(batchSize * slotSize, Qt::Uninitialized), batchSlots(batchSize)
{
    for (int i = 0; i < batchSize; ++i) {
        batchSlots[size_t(i)].data = batchBuffer.data() + i * slotSize;
        batchSlots[size_t(i)].capacity = slotSize;
    }
    connect(&socket, &QUdpSocket::readyRead, this, &SrtlaEngine::readClientDatagrams);
    connect(&watch, &SocketWatch::ready, this, [this](quint64 key) { readWatchedSocket(key); });
    connect(&cleanupTimer, &QTimer::timeout, this, &SrtlaEngine::cleanupSessions);
    connect(&statisticsTimer, &QTimer::timeout, this, &SrtlaEngine::publishStatistics);
    connect(&callerTimer, &QTimer::timeout, this, [this] { checkWaitingCallers(); });
    connect(&redialTimer, &QTimer::timeout, this, &SrtlaEngine::redialListeners);
    routeTimer.setSingleShot(true);
    connect(&routeTimer, &QTimer::timeout, this, &SrtlaEngine::tickRoutes);
    cleanupTimer.setInterval(2000);
    statisticsTimer.setInterval(1000);
    callerTimer.setSingleShot(true);
}

SrtlaEngine::~SrtlaEngine()
{
    shutdown();
}

bool SrtlaEngine::isRunning() const
{
    return socket.state() == QAbstractSocket::BoundState;
}

int SrtlaEngine::receiveBufferSize() const
{
    return isRunning() ? grantedReceiveBuffer : 0;
}

bool SrtlaEngine::start(quint16 listenPort, const QHostAddress &srtHost, quint16 srtPort)
{
    // Shut down for good, the socket's notifications cut: bound now, it would
    // hold the port and read nothing. Refused as silently as stop() is.
    if (shutDown)
        return false;
    if (isRunning())
        stop();

    this->srtHost = srtHost;
    this->listenPort = listenPort;
    this->srtPort = srtPort;

    // Both families on one socket where the system has IPv6: one group's
    // links may come over either.
    bool dualStack = socket_tuning::systemHasIpv6();
    bool bound = socket.bind(dualStack ? QHostAddress::Any : QHostAddress::AnyIPv4, listenPort,
                             socket_tuning::exclusiveBindMode());
    if (!bound && dualStack && socket.error() == QAbstractSocket::UnsupportedSocketOperationError) {
        dualStack = false;
        bound = socket.bind(QHostAddress::AnyIPv4, listenPort, socket_tuning::exclusiveBindMode());
    }
    if (!bound) {
        const QString error = socket.errorString();
        emit statusChanged(tr("UDP %1 konnte nicht geöffnet werden: %2").arg(listenPort).arg(error));
        emit logMessage(tr("FEHLER | SRTLA-Port %1: %2").arg(listenPort).arg(error));
        this->listenPort = 0;
        return false;
    }
    // On Windows each answer that a vanished phone link refuses would
    // otherwise fail a receive of this socket.
    socket_tuning::ignoreUnreachableReports(socket);
    grantedReceiveBuffer = socket_tuning::requestReceiveBuffer(socket, clientReceiveBufferBytes);
    socketWatched = watch.watch(socket, socketWatchKey, SocketWatch::Notification::OwnNotifier);

    groupLimit = qMin(groupTableLimit, socket_tuning::socketBudget());
    // Ids of an earlier run name nothing; its clock counted from another start.
    cookie.setSecret(GroupCookie::randomSecret());
    removedGroups.reset(GroupCookie::lifetimeUs);
    lastIssuedUs = -1;
    clock.restart();
    packetsTotal = 0;
    bytesTotal = 0;
    lastStatisticsBytes = 0;
    lastStatisticsMs = 0;
    listenerTurns.clear();
    routeSecret = GroupCookie::randomSecret();
    pacing.reset();
    cleanupTimer.start();
    statisticsTimer.start();
    const QString host = srtHost.toString();
    emit runningChanged(true);
    emit statusChanged(tr("Läuft auf UDP %1 → %2:%3").arg(listenPort).arg(host).arg(srtPort));
    emit logMessage(tr("START | SRTLA UDP %1 → SRT %2:%3").arg(listenPort).arg(host).arg(srtPort));
    if (!dualStack)
        emit logMessage(tr("START | Kein IPv6 auf diesem System: SRTLA nur über IPv4"));
    return true;
}

void SrtlaEngine::stop()
{
    if (shutDown)
        return;
    cleanupTimer.stop();
    statisticsTimer.stop();
    callerTimer.stop();
    redialTimer.stop();
    routeTimer.stop();
    const QList<QByteArray> ids = groups.keys();
    for (const QByteArray &id : ids)
        removeGroup(id, tr("Receiver gestoppt"));
    if (socketWatched)
        watch.unwatch(socket);
    socketWatched = false;
    socket.close();
    listenPort = 0;
    srtPort = 0;
    emit runningChanged(false);
    emit statusChanged(tr("Gestoppt"));
    emit statisticsChanged(0, 0, 0.0, packetsTotal, bytesTotal);
}

void SrtlaEngine::shutdown()
{
    if (shutDown)
        return;
    shutDown = true;
    cleanupTimer.stop();
    statisticsTimer.stop();
    callerTimer.stop();
    redialTimer.stop();
    routeTimer.stop();
    for (QObject *source : {static_cast<QObject *>(&cleanupTimer), static_cast<QObject *>(&statisticsTimer),
                            static_cast<QObject *>(&callerTimer), static_cast<QObject *>(&redialTimer),
                            static_cast<QObject *>(&routeTimer), static_cast<QObject *>(&socket),
                            static_cast<QObject *>(&watch)}) {
        source->blockSignals(true);
        disconnect(source, nullptr, this, nullptr);
    }
    if (socketWatched)
        watch.unwatch(socket);
    socketWatched = false;
    socket.abort();
    socket.close();
    for (const GroupPointer &group : std::as_const(groups)) {
        if (SrtSocket *srt = group->srtSocket.get()) {
            if (group->watchKey != 0)
                watch.unwatch(*srt);
            srt->blockSignals(true);
            disconnect(srt, nullptr, this, nullptr);
            srt->abort();
            srt->close();
        }
    }
    groups.clear();
    watchedGroups.clear();
    pathIndex.clear();
    registrationIndex.clear();
    senderKeyIndex.clear();
    networkShare.clear();
    listenPort = 0;
    srtPort = 0;
}

qint64 SrtlaEngine::elapsedMs() const
{
    return clock.isValid() ? clock.elapsed() : 0;
}

void SrtlaEngine::sendToEndpoint(const QByteArray &datagram, const Endpoint &endpoint)
{
    socket.writeDatagram(datagram, endpoint.address, endpoint.port);
}

QString SrtlaEngine::shortGroupId(const QByteArray &id)
{
    return QString::fromLatin1(id.left(6).toHex());
}

void SrtlaEngine::readClientDatagrams()
{
    int budget = drainBudget;
    // An error report ends the drain: a socket that keeps reporting one
    // would otherwise cost a read per report up to the whole budget.
    bool failed = false;
    bool emptied = false;
    // Batches straight from the socket while they come full...
    const auto fd = std::intptr_t(socket.socketDescriptor());
    for (int wanted = firstBatchSize; budget > 0 && socket.state() == QAbstractSocket::BoundState;
         wanted = batchSize) {
        const int received = datagram_io::receive(fd, batchSlots.data(), wanted);
        if (received < 0) {
            failed = true;
            break;
        }
        for (int i = 0; i < received && socket.state() == QAbstractSocket::BoundState; ++i) {
            const datagram_io::Slot &slot = batchSlots[size_t(i)];
            countAndDispatch(slot.data, slot.size, senderEndpoint(slot));
        }
        budget -= received;
        if (received < wanted) {
            emptied = true;
            break;
        }
    }
    // A watched socket needs no more: the watch reports it again while
    // anything is left, and once emptied, after a pause that lets a stream's
    // next datagrams gather.
    if (socketWatched) {
        const qint64 nowUs = clock.nsecsElapsed() / 1000;
        // Not emptied: an error report, or the budget used up.
        if (!emptied) {
            pacing.readInterrupted(nowUs);
            watch.holdBack(socketWatchKey, 0);
        } else {
            watch.holdBack(socketWatchKey, pacing.holdAfterRead(nowUs, drainBudget - budget));
        }
        return;
    }
    // ...then through Qt until it reports the socket empty: Qt leaves the
    // socket's notification off after readyRead until one of its own reads,
    // failed ones included, so this read is what keeps the socket heard and
    // is made even after an error report.
    char *buffer = receiveBuffer.data();
    QHostAddress address;
    quint16 port = 0;
    while (socket.state() == QAbstractSocket::BoundState) {
        const qint64 size = socket.readDatagram(buffer, receiveBuffer.size(), &address, &port);
        // Empty, or an error report: either way the notification is armed,
        // and whatever is still waiting wakes the socket again. So does the
        // rest of a flood that used up the budget, which keeps the
        // user-interface thread from staying here.
        if (size < 0)
            break;
        unmapIpv4(address);
        countAndDispatch(buffer, int(size), Endpoint{address, port});
        if (failed || --budget <= 0)
            break;
    }
}

void SrtlaEngine::countAndDispatch(const char *data, int size, const Endpoint &endpoint)
{
    ++packetsTotal;
    bytesTotal += quint64(size);
    if (size > srtla::maxDatagramSize)
        return; // only counted; it may not even have fitted the buffer
    // A view on the buffer; whatever keeps bytes beyond this call copies them.
    dispatchDatagram(QByteArray::fromRawData(data, size), endpoint);
}

void SrtlaEngine::readWatchedSocket(quint64 key)
{
    if (key == socketWatchKey) {
        readClientDatagrams();
        return;
    }
    const auto found = watchedGroups.constFind(key);
    if (found != watchedGroups.cend())
        readSrtDatagrams(found.value());
}

const Endpoint &SrtlaEngine::senderEndpoint(const datagram_io::Slot &slot)
{
    for (const RecentSender &recent : recentSenders) {
        if (recent.endpoint.port == slot.port
            && std::memcmp(recent.address, slot.address, sizeof slot.address) == 0
            && recent.scopeId == slot.scopeId && !recent.endpoint.address.isNull())
            return recent.endpoint;
    }
    RecentSender &oldest = recentSenders[nextRecentSender];
    nextRecentSender = (nextRecentSender + 1) % recentSenders.size();
    std::memcpy(oldest.address, slot.address, sizeof slot.address);
    oldest.scopeId = slot.scopeId;
    oldest.endpoint = endpointOf(slot);
    return oldest.endpoint;
}

void SrtlaEngine::dispatchDatagram(const QByteArray &payload, const Endpoint &endpoint)
{
    if (payload.isEmpty() || payload.size() > srtla::maxDatagramSize)
        return;
    if (srtla::isPacket(payload, srtla::typeRegister1, srtla::registrationSize)) {
        handleRegister1(payload, endpoint);
        return;
    }
    if (srtla::isPacket(payload, srtla::typeRegister2, srtla::registrationSize)) {
        handleRegister2(payload, endpoint);
        return;
    }
    const auto indexed = pathIndex.constFind(endpoint);
    if (indexed == pathIndex.cend())
        return;
    const auto found = groups.constFind(indexed.value());
    if (found == groups.cend())
        return;
    const GroupPointer group = found.value();
    const auto path = group->paths.find(endpoint);
    if (path == group->paths.end())
        return;
    handlePathDatagram(group, path.value(), payload, endpoint);
}
