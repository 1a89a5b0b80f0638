/*
 * Plays the sending side of SRTLA over UDP, with one socket per link. Each readyRead leads into
 * readLink, which sorts registration answers into the link's answer and the shared group id, and
 * hands the rest on through datagramReceived. The registration methods clear the answer, send, and
 * spin a nested event loop until readLink has filled it in, so they need a thread whose events Qt
 * can process. registerGroup comes first, because registerLink sends the id it obtained.
 */
#include "srtla_sender.h"

#include "srtla_packets.h"

#include <QEventLoop>
#include <QTimer>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QRandomGenerator>

#include <algorithm>

struct SrtlaSender::Link
{
    // Null means the link is closed; the other fields outlast the socket, so a closed link can
    // still be queried and rebound.
    std::unique_ptr<QUdpSocket> socket;
    QHostAddress local;
    QHostAddress receiver;
    SrtlaSender::Answer answer = SrtlaSender::Answer::None;
    QList<QByteArray> inbox;
};

SrtlaSender::SrtlaSender(const QHostAddress &receiver, quint16 receiverPort, QObject *parent)
    : SrtlaSender(QList<QHostAddress>{receiver}, receiverPort, parent)
{
}

SrtlaSender::SrtlaSender(const QList<QHostAddress> &receiverAddresses, quint16 receiverPort, QObject *parent)
    : QObject(parent), receivers(receiverAddresses), receiverPort(receiverPort)
{
}

SrtlaSender::~SrtlaSender() = default;

bool SrtlaSender::bindLink(Link &link, const QHostAddress &local, quint16 port)
{
    link.socket = std::make_unique<QUdpSocket>();
    link.local = local;
    const auto sameFamily =
        std::find_if(receivers.cbegin(), receivers.cend(),
                     [&](const QHostAddress &address) { return address.protocol() == local.protocol(); });
    // Without a receiver of the local address's family the first one is used; an empty list gives
    // a null address.
    link.receiver = sameFamily != receivers.cend() ? *sameFamily : receivers.value(0);
    if (!link.socket->bind(local, port)) {
        link.socket.reset();
        return false;
    }
    return true;
}

int SrtlaSender::addLink(const QHostAddress &local, quint16 port)
{
    // On the heap, so the references that readLink and the registration methods hold survive a
    // slot adding another link.
    links.push_back(std::make_unique<Link>());
    const int index = int(links.size()) - 1;
    if (!bindLink(*links.back(), local, port)) {
        links.pop_back();
        return -1;
    }
    connect(links.back()->socket.get(), &QUdpSocket::readyRead, this, [this, index] { readLink(index); });
    return index;
}

bool SrtlaSender::rebindLink(int link)
{
    // Port 0 lets the system pick a new port. If the bind fails the link stays closed, since
    // bindLink has already dropped the old socket; the inbox is kept either way.
    Link &l = *links.at(link);
    if (!bindLink(l, l.local, 0))
        return false;
    connect(l.socket.get(), &QUdpSocket::readyRead, this, [this, link] { readLink(link); });
    l.answer = Answer::None;
    return true;
}

void SrtlaSender::closeLink(int link)
{
    links.at(link)->socket.reset();
}

int SrtlaSender::linkCount() const
{
    return int(links.size());
}

bool SrtlaSender::isLinkOpen(int link) const
{
    return links.at(link)->socket != nullptr;
}

quint16 SrtlaSender::localPort(int link) const
{
    const auto &socket = links.at(link)->socket;
    return socket ? socket->localPort() : 0;
}

QHostAddress SrtlaSender::localAddress(int link) const
{
    return links.at(link)->local;
}

SrtlaSender::Answer SrtlaSender::lastAnswer(int link) const
{
    return links.at(link)->answer;
}

void SrtlaSender::readLink(int link)
{
    Link &l = *links.at(link);
    QUdpSocket *socket = l.socket.get();
    while (socket && socket->hasPendingDatagrams()) {
        // A size of -1 becomes 0, and an empty datagram must still be read to leave the queue.
        QByteArray datagram(int(qMax<qint64>(socket->pendingDatagramSize(), 0)), Qt::Uninitialized);
        const qint64 size = socket->readDatagram(datagram.data(), datagram.size());
        if (size < 0)
            continue;
        datagram.truncate(int(size));
        Answer answer = Answer::None;
        if (srtla::isPacket(datagram, srtla::typeRegister2, srtla::registrationSize)) {
            answer = Answer::Register2;
            // Skips the two type bytes. The id is shared, so a Register2 on any link replaces it.
            id = datagram.mid(2);
        } else if (srtla::isPacket(datagram, srtla::typeRegister3, 2)) {
            answer = Answer::Register3;
        } else if (srtla::isPacket(datagram, srtla::typeRegisterError, 2)) {
            answer = Answer::RegisterError;
        } else if (srtla::isPacket(datagram, srtla::typeRegisterNoGroup, 2)) {
            answer = Answer::RegisterNoGroup;
        }
        if (answer != Answer::None) {
            l.answer = answer;
            emit registrationAnswered(link, answer);
        } else {
            if (keepReceived)
                l.inbox.append(datagram);
            emit datagramReceived(link, datagram);
        }
        socket = l.socket.get(); // a slot may have closed or rebound the link
    }
}

bool SrtlaSender::registerGroup(const QByteArray &senderKey, int link, int timeoutMs)
{
    Link &l = *links.at(link);
    l.answer = Answer::None;
    // readLink overwrites id before the key can be compared, so the old one is kept to restore
    // after a timeout or an answer for another key.
    const QByteArray previous = id;
    id.clear();
    send(link, makeRegister1(senderKey));
    const bool answered = waitFor([&] { return l.answer == Answer::Register2; }, timeoutMs);
    if (!answered || !id.startsWith(senderKey)) {
        id = previous;
        return false;
    }
    return true;
}

bool SrtlaSender::registerLink(int link, int timeoutMs)
{
    return sendRegister2(link, id, timeoutMs) == Answer::Register3;
}

SrtlaSender::Answer SrtlaSender::sendRegister2(int link, const QByteArray &groupId, int timeoutMs)
{
    Link &l = *links.at(link);
    l.answer = Answer::None;
    send(link, srtla::makeRegister2(groupId));
    // Any registration answer ends the wait, errors included; None afterwards means the time ran
    // out.
    waitFor([&] { return l.answer != Answer::None; }, timeoutMs);
    return l.answer;
}

void SrtlaSender::send(int link, const QByteArray &datagram)
{
    const Link &l = *links.at(link);
    // On a closed link nothing is sent, so a registration there runs into its timeout.
    if (l.socket)
        l.socket->writeDatagram(datagram, l.receiver, receiverPort);
}

void SrtlaSender::sendKeepalive(int link)
{
    QByteArray keepalive = srtla::makeTypeOnly(srtla::typeKeepalive);
    const quint64 now = quint64(QDateTime::currentMSecsSinceEpoch());
    // Milliseconds since 1970 as 64 bits, high half first: 1700000000000 goes out as 0x18B, then
    // 0xCFE56800.
    srtla::appendBe32(keepalive, quint32(now >> 32));
    srtla::appendBe32(keepalive, quint32(now & 0xffffffffu));
    send(link, keepalive);
}

QList<QByteArray> SrtlaSender::received(int link) const
{
    return links.at(link)->inbox;
}

QList<QByteArray> SrtlaSender::takeReceived(int link)
{
    return std::exchange(links.at(link)->inbox, {});
}

bool SrtlaSender::takeReceived(int link, const QByteArray &datagram)
{
    // Takes out just the first equal datagram, so duplicates can be counted by repeated calls;
    // false when none is left.
    return links.at(link)->inbox.removeOne(datagram);
}

QByteArray SrtlaSender::randomKey()
{
    QByteArray key(srtla::senderKeySize, Qt::Uninitialized);
    for (char &byte : key)
        byte = char(QRandomGenerator::global()->bounded(256));
    return key;
}

QByteArray SrtlaSender::makeRegister1(const QByteArray &senderKey)
{
    QByteArray packet = srtla::makeTypeOnly(srtla::typeRegister1);
    // A longer key is cut and a shorter one padded with zeros, so the packet size is constant.
    packet.append(senderKey.left(srtla::senderKeySize));
    packet.resize(srtla::registrationSize, '\0');
    return packet;
}

bool SrtlaSender::waitFor(const std::function<bool()> &done, int timeoutMs)
{
    // Returns at once without processing events.
    if (done())
        return true;
    const QDeadlineTimer deadline(timeoutMs);
    QEventLoop loop;
    QTimer tick;
    tick.setInterval(2);
    // Polls every 2 ms while other slots keep running, so links may change during the wait. Even a
    // timeout of 0 runs the loop until the first tick.
    connect(&tick, &QTimer::timeout, &loop, [&] {
        if (done() || deadline.hasExpired())
            loop.quit();
    });
    tick.start();
    loop.exec();
    // Asked again, so a condition met just at the deadline still counts.
    return done();
}
