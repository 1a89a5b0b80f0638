#include "engine_harness.h"

#include "srtla_packets.h"

EngineHarness::EngineHarness() : logSpy(&engine, &SrtlaEngine::logMessage) {}

bool EngineHarness::start()
{
    port = freeUdpPort();
    return engine.start(port, QHostAddress::LocalHost, listener.port());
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
    return SrtlaSender::waitFor([&] { return logs().contains(line); }, timeoutMs);
}

std::unique_ptr<SrtlaSender> EngineHarness::sender() const
{
    return std::make_unique<SrtlaSender>(QHostAddress::LocalHost, port);
}

std::unique_ptr<SrtlaSender> EngineHarness::connectedSender(int links, const QByteArray &key)
{
    auto s = sender();
    for (int i = 0; i < links; ++i) {
        const QHostAddress local(QHostAddress(QHostAddress::LocalHost).toIPv4Address() + 1 + quint32(i));
        if (s->addLink(local) < 0)
            return nullptr;
    }
    if (!s->registerGroup(key, 0))
        return nullptr;
    for (int i = 0; i < links; ++i) {
        if (!s->registerLink(i))
            return nullptr;
    }
    return s;
}

QByteArray srtData(quint32 sequence, int size)
{
    QByteArray packet;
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

QString shortId(const QByteArray &key)
{
    return QString::fromLatin1(key.left(6).toHex());
}
