// Setting up, the caller's side and the datagrams coming back.
#include "srtla_bridge.h"

#include "srtla_packets.h"
#include "srtla_records.h"

#include <chrono>

namespace {

// Any UDP datagram fits, so nothing the caller sends is cut short.
constexpr int datagramBufferSize = 65536;
constexpr int housekeepingIntervalMs = 250;

} // namespace

SrtlaBridge::SrtlaBridge(const BridgeOptions &options, QObject *parent)
    : QObject(parent), options(options), sender(options.receiverAddresses, options.receiverPort),
      receiveBuffer(datagramBufferSize, Qt::Uninitialized), senderKey(SrtlaSender::randomKey())
{
    // The bridge runs for as long as it is told; nothing may pile up.
    sender.setKeepReceived(false);
    connect(&caller, &QUdpSocket::readyRead, this, &SrtlaBridge::readCaller);
    connect(&sender, &SrtlaSender::datagramReceived, this, &SrtlaBridge::onLinkDatagram);
    connect(&sender, &SrtlaSender::registrationAnswered, this, &SrtlaBridge::onAnswer);
    connect(&timer, &QTimer::timeout, this, &SrtlaBridge::housekeeping);
    timer.setInterval(housekeepingIntervalMs);
    delayTimer.setSingleShot(true);
    delayTimer.setTimerType(Qt::PreciseTimer);
    connect(&delayTimer, &QTimer::timeout, this, &SrtlaBridge::deliverDelayed);
    stallTimer.setSingleShot(true);
    stallTimer.setTimerType(Qt::PreciseTimer);
    connect(&stallTimer, &QTimer::timeout, this, [this] { setDark(false); });
}

bool SrtlaBridge::start()
{
    clock.start();
    if (!caller.bind(QHostAddress(QHostAddress::LocalHost), options.srtPort)) {
        say(QStringLiteral("bridge: cannot bind 127.0.0.1:%1: %2")
                .arg(options.srtPort)
                .arg(caller.errorString()));
        return false;
    }
    for (const QHostAddress &address : std::as_const(options.links)) {
        if (sender.addLink(address) < 0) {
            say(QStringLiteral("bridge: cannot bind a link on %1").arg(hostText(address)));
            return false;
        }
        links.emplace_back();
        links.back().port = sender.localPort(int(links.size()) - 1);
        say(QStringLiteral("bridge: link %1 %2 open")
                .arg(links.size() - 1)
                .arg(linkName(int(links.size()) - 1)));
    }
    QStringList receivers;
    for (const QHostAddress &address : std::as_const(options.receiverAddresses))
        receivers.append(QStringLiteral("%1:%2").arg(hostText(address)).arg(options.receiverPort));
    say(QStringLiteral("bridge: SRT on 127.0.0.1:%1, receiver %2, %3")
            .arg(options.srtPort)
            .arg(receivers.join(QStringLiteral(" and ")))
            .arg(options.passiveProbe ? QStringLiteral("passive probing")
                                      : QStringLiteral("keepalive every second")));
    registerGroup();
    timer.start();
    return true;
}

void SrtlaBridge::readCaller()
{
    while (caller.hasPendingDatagrams()) {
        QHostAddress address;
        quint16 port = 0;
        const qint64 size = caller.readDatagram(receiveBuffer.data(), receiveBuffer.size(), &address, &port);
        if (size < 0)
            break;
        // The caller may come back from a new port; answers follow it.
        if (address != callerAddress || port != callerPort)
            sayCallerDials(address, port);
        callerAddress = address;
        callerPort = port;
        sendToReceiver(QByteArray(receiveBuffer.constData(), int(size)));
    }
}

void SrtlaBridge::sayCallerDials(const QHostAddress &address, quint16 port)
{
    // On the monotonic clock the tests read too: a dial is timed from the
    // caller's first handshake, not from its process's start.
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    const double seconds = double(std::chrono::duration_cast<std::chrono::microseconds>(now).count()) / 1e6;
    say(QStringLiteral("bridge: caller %1:%2 dials at %3 s")
            .arg(hostText(address))
            .arg(port)
            .arg(seconds, 0, 'f', 6));
}

void SrtlaBridge::sendToReceiver(const QByteArray &datagram)
{
    if (dark) {
        ++dropped;
        return;
    }
    if (lossEvery > 0 && ++sinceLoss >= lossEvery) {
        sinceLoss = 0;
        ++dropped;
        return;
    }
    const int count = linkCount();
    for (int tried = 0; tried < count; ++tried) {
        const int link = nextLink;
        nextLink = (nextLink + 1) % count;
        if (isUsable(link)) {
            sender.send(link, datagram);
            ++links[size_t(link)].sent;
            sentBytes += quint64(datagram.size());
            return;
        }
    }
    // No registered link: SRT retransmits once one is back.
    ++dropped;
}

void SrtlaBridge::onLinkDatagram(int link, const QByteArray &datagram)
{
    if (dark)
        return;
    LinkState &state = links[size_t(link)];
    state.lastReceivedMs = clock.elapsed();
    state.silent = false;
    if (srtla::isPacket(datagram, srtla::typeAck, -1)) {
        ++state.acks;
        return;
    }
    if (srtla::isPacket(datagram, srtla::typeKeepalive, -1)) {
        ++state.echoes;
        return;
    }
    if (callerPort == 0)
        return;
    ++state.received;
    // Behind datagrams still held back, even once the delay is off: the
    // order stays as it came.
    if (returnDelayMs > 0 || !delayed.empty()) {
        delayed.emplace_back(clock.elapsed() + returnDelayMs, datagram);
        if (!delayTimer.isActive())
            delayTimer.start(returnDelayMs);
        return;
    }
    deliverToCaller(datagram);
}

void SrtlaBridge::deliverToCaller(const QByteArray &datagram)
{
    caller.writeDatagram(datagram, callerAddress, callerPort);
}

void SrtlaBridge::deliverDelayed()
{
    const qint64 now = clock.elapsed();
    while (!delayed.empty() && delayed.front().first <= now) {
        deliverToCaller(delayed.front().second);
        delayed.pop_front();
    }
    if (!delayed.empty())
        delayTimer.start(int(delayed.front().first - now));
}

void SrtlaBridge::setReturnDelay(int ms)
{
    returnDelayMs = qMax(0, ms);
    say(QStringLiteral("bridge: return path delayed by %1 ms").arg(returnDelayMs));
}

void SrtlaBridge::setInboundLoss(int nth)
{
    lossEvery = qMax(0, nth);
    sinceLoss = 0;
    say(lossEvery ? QStringLiteral("bridge: one datagram in %1 lost on the way in").arg(lossEvery)
                  : QStringLiteral("bridge: no loss on the way in"));
}

bool SrtlaBridge::closeLink(int link)
{
    if (link < 0 || link >= linkCount()) {
        say(QStringLiteral("bridge: no link %1").arg(link));
        return false;
    }
    sender.closeLink(link);
    links[size_t(link)].registered = false;
    say(QStringLiteral("bridge: link %1 closed").arg(link));
    return true;
}

bool SrtlaBridge::rebindLink(int link)
{
    if (link < 0 || link >= linkCount()) {
        say(QStringLiteral("bridge: no link %1").arg(link));
        return false;
    }
    links[size_t(link)].registered = false;
    if (!sender.rebindLink(link)) {
        say(QStringLiteral("bridge: link %1 cannot be rebound").arg(link));
        return false;
    }
    links[size_t(link)].port = sender.localPort(link);
    say(QStringLiteral("bridge: link %1 rebound to %2").arg(link).arg(linkName(link)));
    if (!currentId.isEmpty())
        registerLink(link);
    return true;
}

void SrtlaBridge::setDark(bool on)
{
    // An explicit "dark" or "light" ends a stall's count-down.
    stallTimer.stop();
    dark = on;
    if (!on) {
        // The dark time is no silence of the receiver's.
        for (LinkState &state : links)
            state.lastReceivedMs = clock.elapsed();
    }
    say(on ? QStringLiteral("bridge: all links dark") : QStringLiteral("bridge: links back"));
}

void SrtlaBridge::stall(int ms)
{
    setDark(true);
    stallTimer.start(qMax(0, ms));
    say(QStringLiteral("bridge: stall of %1 ms").arg(qMax(0, ms)));
}

QStringList SrtlaBridge::statistics() const
{
    quint64 sent = 0;
    quint64 received = 0;
    for (const LinkState &state : links) {
        sent += state.sent;
        received += state.received;
    }
    QStringList lines;
    lines.append(
        QStringLiteral("bridge: sent=%1 received=%2 dropped=%3 bytes=%4")
            .arg(sent)
            .arg(received)
            .arg(dropped)
            .arg(sentBytes));
    for (int link = 0; link < linkCount(); ++link) {
        const LinkState &state = links[size_t(link)];
        const QString condition = !sender.isLinkOpen(link) ? QStringLiteral("closed")
                                  : state.registered       ? QStringLiteral("registered")
                                                           : QStringLiteral("pending");
        lines.append(
            QStringLiteral("bridge: link %1 %2 %3 sent=%4 received=%5 acks=%6 keepalives=%7 echoes=%8")
                .arg(link)
                .arg(linkName(link), condition)
                .arg(state.sent)
                .arg(state.received)
                .arg(state.acks)
                .arg(state.keepalives)
                .arg(state.echoes));
    }
    return lines;
}

bool SrtlaBridge::isUsable(int link) const
{
    return links[size_t(link)].registered && sender.isLinkOpen(link);
}

QString SrtlaBridge::linkName(int link) const
{
    return QStringLiteral("%1:%2").arg(hostText(sender.localAddress(link))).arg(links[size_t(link)].port);
}

void SrtlaBridge::say(const QString &line)
{
    emit statusLine(line);
}
