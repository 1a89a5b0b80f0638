/*
 * Builds the loopback setting for the engine tests: an engine on a free port, a listener socket it
 * forwards to, and senders that register with it, plus builders for the SRT packets both sides
 * exchange. Starting the engine has to come before making a sender, since a sender aims at the
 * port picked there. A connected sender has its group and links registered, but the group's caller
 * still has to be admitted by a conclusion and its answer. The packet builders write big-endian
 * 32-bit words and use one caller socket id throughout, so that the listener's packets match the
 * caller's handshake.
 */
#include "engine_harness.h"

#include "srtla_packets.h"

// The spy is attached here, before any start, so the lines logged while the engine starts are
// recorded too.
EngineHarness::EngineHarness() : logSpy(&engine, &SrtlaEngine::logMessage) {}

bool EngineHarness::start()
{
    return startTowards(listener.port());
}

bool EngineHarness::startTowards(quint16 srtPort)
{
    // Kept in the member because sender() aims its links at it.
    port = freeUdpPort();
    return engine.start(port, QHostAddress::LocalHost, srtPort);
}

QStringList EngineHarness::logs() const
{
    QStringList lines;
    for (const QList<QVariant> &arguments : logSpy)
        lines.append(arguments.at(0).toString());
    return lines;
}

QStringList EngineHarness::logsStartingWith(const QString &prefix) const
{
    QStringList lines;
    for (const QString &line : logs()) {
        if (line.startsWith(prefix))
            lines.append(line);
    }
    return lines;
}

bool EngineHarness::waitForLog(const QString &line, int timeoutMs) const
{
    // The whole log is searched at each check, so a line logged before the call counts as well.
    return SrtlaSender::waitFor([&] { return logs().contains(line); }, timeoutMs);
}

std::unique_ptr<SrtlaSender> EngineHarness::sender() const
{
    return std::make_unique<SrtlaSender>(
        QList<QHostAddress>{QHostAddress(QHostAddress::LocalHost), QHostAddress(QHostAddress::LocalHostIPv6)},
        port);
}

std::unique_ptr<SrtlaSender> EngineHarness::connectedSender(int links, const QByteArray &key)
{
    QList<QHostAddress> locals;
    for (int i = 0; i < links; ++i)
        locals.append(QHostAddress(QHostAddress(QHostAddress::LocalHost).toIPv4Address() + 1 + quint32(i)));
    return connectedSenderFrom(locals, key);
}

std::unique_ptr<SrtlaSender> EngineHarness::connectedSenderFrom(const QList<QHostAddress> &locals,
                                                                const QByteArray &key)
{
    auto s = sender();
    // Link numbers follow the order of the addresses. The group is registered over link 0 first,
    // and only then does each link, link 0 included, join it.
    for (const QHostAddress &local : locals) {
        if (s->addLink(local) < 0)
            return nullptr;
    }
    if (!s->registerGroup(key, 0))
        return nullptr;
    for (int i = 0; i < locals.size(); ++i) {
        if (!s->registerLink(i))
            return nullptr;
    }
    return s;
}

quint16 EngineHarness::admit(SrtlaSender &sender, int link)
{
    // The inbox size before sending is the index of the next arrival: with 3 datagrams there, the
    // request is at index 3. Other traffic reaching the listener meanwhile would be taken for it.
    const qsizetype before = listener.received().size();
    sender.send(link, srtHandshake(srt::HandshakeType::Conclusion));
    if (!SrtlaSender::waitFor([&] { return listener.received().size() > before; }, 2000))
        return 0;
    const quint16 groupPort = listener.take(before).port;
    const QByteArray answer = srtListenerHandshake(srt::HandshakeType::Conclusion);
    listener.sendTo(answer, groupPort);
    if (!SrtlaSender::waitFor([&] { return sender.received(link).contains(answer); }, 2000))
        return 0;
    sender.takeReceived(link, answer);
    return groupPort;
}

quint16 EngineHarness::openGroupSocket(SrtlaSender &sender, int link, const QByteArray &datagram)
{
    const quint16 groupPort = admit(sender, link);
    if (groupPort == 0)
        return 0;
    const qsizetype before = listener.received().size();
    sender.send(link, datagram);
    if (!SrtlaSender::waitFor([&] { return listener.received().size() > before; }, 2000))
        return 0;
    // Unlike the request in admit, the datagram stays in the listener's inbox. A different source
    // port than the admitted one counts as a failure.
    return listener.received().at(before).port == groupPort ? groupPort : 0;
}

QByteArray srtData(quint32 sequence, int size)
{
    QByteArray packet;
    // The top bit marks a control packet, so it is cleared: 0x80000001 is sent as sequence 1.
    srtla::appendBe32(packet, sequence & 0x7fffffffu);
    packet.resize(size, '\x47');
    return packet;
}

QByteArray srtControl(quint16 controlType, int size)
{
    QByteArray packet;
    srtla::appendBe16(packet, quint16(0x8000 | controlType));
    packet.resize(size, '\0');
    return packet;
}

namespace {

QByteArray words(std::initializer_list<quint32> values)
{
    QByteArray out;
    for (const quint32 value : values)
        srtla::appendBe32(out, value);
    return out;
}

QByteArray controlHeader(srt::ControlType type)
{
    // The type sits in the upper half of the first word, below the control bit: a type of 2 gives
    // 0x80020000.
    return words({0x80000000u | quint32(type) << 16, 0u, 0u, harnessCallerSocket});
}

} // namespace

QByteArray srtToCaller(srt::ControlType type, int size)
{
    QByteArray packet = controlHeader(type);
    // A smaller size is raised to the header's, or the resize would cut off the destination
    // socket.
    packet.resize(qMax(size, srt::headerSize), '\0');
    return packet;
}

QByteArray srtFullAck(quint32 rttUs, quint32 rttVarianceUs, quint32 availableBuffer, quint32 packetsPerSecond,
                      quint32 capacity, quint32 bytesPerSecond)
{
    return controlHeader(srt::ControlType::Ack)
           + words({1000u, rttUs, rttVarianceUs, availableBuffer, packetsPerSecond, capacity, bytesPerSecond});
}

QByteArray srtNak(std::initializer_list<quint32> numbers)
{
    return controlHeader(srt::ControlType::Nak) + words(numbers);
}

QByteArray srtHandshake(srt::HandshakeType type, const QByteArray &extensions)
{
    // Four header words, eight handshake words and 16 zero bytes make 64 bytes, so the extensions
    // start at byte 64.
    return words({0x80000000u, 0u, 0u, 0u, 5u, 0x00000005u, 0x100u, 1500u, 8192u, quint32(type),
                  harnessCallerSocket, 0u})
           + QByteArray(16, '\0') + extensions;
}

QByteArray srtListenerHandshake(srt::HandshakeType type)
{
    QByteArray packet = srtHandshake(type);
    // Bytes 12 to 15 are the header's fourth word, the destination socket, which a caller's
    // handshake leaves at 0.
    packet.replace(12, 4, words({harnessCallerSocket}));
    return packet;
}

QByteArray srtExtension(quint16 type, const QByteArray &content)
{
    QByteArray out;
    srtla::appendBe16(out, type);
    // The division rounds down, so content has to be padded to whole words beforehand; 12 bytes
    // give a length of 3.
    srtla::appendBe16(out, quint16(content.size() / 4));
    return out + content;
}

QByteArray srtStreamIdExtension(const QByteArray &text)
{
    QByteArray padded = text;
    // Five bytes get (4 - 1) % 4 = 3 zeros. The outer modulo keeps a text of 8 bytes from getting
    // 4 more.
    padded.append((4 - padded.size() % 4) % 4, '\0');
    QByteArray content;
    for (qsizetype i = 0; i < padded.size(); i += 4) {
        // "abcde", padded to 8 bytes, becomes "dcba" and then three zeros and "e".
        for (qsizetype j = 3; j >= 0; --j)
            content.append(padded.at(i + j));
    }
    return srtExtension(5, content);
}

QByteArray srtHandshakeRequest()
{
    return srtExtension(1, words({0x00010504u, 0xbfu, 0x00780078u}));
}

QString shortId(const QByteArray &key)
{
    return QString::fromLatin1(key.left(6).toHex());
}
