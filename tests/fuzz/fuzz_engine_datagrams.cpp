// libFuzzer target over the engine's datagram handling. An input is a
// sequence of records, each a header byte, a big-endian 16-bit length and
// that many bytes (fewer at the end of the input). The header byte:
//   bits 0-1  which of four fixed sender endpoints the datagram comes from
//   bits 2-4  the operation (Op below)
//   bits 5-7  the operation's flags
// The statistics slot also reads the engine's figures and the statistics
// document, and checks them.
// The engine runs on a real socket, so its answers really go out, and each
// group's socket really connects to a stand-in SRT listener.
#include "fuzz_check.h"
#include "srt_control.h"
#include "srtla_engine_probe.h"
#include "stats_document.h"

#include <QCoreApplication>
#include <QHashSeed>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUdpSocket>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>


namespace {

enum Op {
    Raw,        // the bytes as they are
    Register1,  // REG1: the bytes as key and tail, zero-padded to 256
    Register2,  // REG2: the id last issued to endpoint flags & 3, or (flag 4) the bytes
    SrtPacket,  // the bytes padded to an SRT header; flag 1 makes it data, flag 2 control
    Keepalive,  // keepalive type, then the bytes
    Answer,     // the listener answers the group of endpoint flags & 3; flag 4 makes it an SRT ACK
    TimePasses, // the first two bytes times 16 ms (9 s without), then the cleanup slot
    Misc,       // flags & 3: 0 statistics slot, 1 listener echoes, 2 restart, 3 over the wire
};

constexpr int restartEvery = 4096;

struct Fixture
{
    SrtlaEngine *engine = nullptr;
    SrtlaEngineProbe *probe = nullptr;
    QUdpSocket *listener = nullptr; // stands in for the SRT listener
    QUdpSocket *phone = nullptr;    // a sender whose datagrams travel the wire
    Endpoint endpoints[4];
    // The id each endpoint's latest REG1 could be answered with.
    QByteArray issued[4];
    quint16 listenPort = 0;
    quint16 deadPort = 0; // nothing listens there: the SRT listener is missing
    long inputs = 0;
};

Fixture fixture;

quint16 freeUdpPort()
{
    QUdpSocket probe;
    probe.bind(QHostAddress::LocalHost, 0);
    return probe.localPort();
}

bool isReserved(quint16 port)
{
    for (const Endpoint &endpoint : fixture.endpoints) {
        if (endpoint.port == port)
            return true;
    }
    return port == 0 || port == fixture.deadPort;
}

void restart(quint16 srtPort)
{
    fixture.engine->stop();
    // Another process (libFuzzer's -fork) may take a port between the look
    // for a free one and the engine's bind.
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (!isReserved(fixture.listenPort) && fixture.probe->start(fixture.listenPort, srtPort))
            return;
        fixture.listenPort = freeUdpPort();
    }
    std::fprintf(stderr, "no free UDP port for the engine\n");
    std::abort();
}

void drain(QUdpSocket &socket)
{
    char buffer[2048];
    while (socket.hasPendingDatagrams())
        socket.readDatagram(buffer, sizeof buffer);
}

void pump()
{
    QCoreApplication::processEvents();
}

void listenerEchoes(bool asAck)
{
    while (fixture.listener->hasPendingDatagrams()) {
        QHostAddress from;
        quint16 port = 0;
        QByteArray datagram(int(fixture.listener->pendingDatagramSize()), Qt::Uninitialized);
        const qint64 size = fixture.listener->readDatagram(datagram.data(), datagram.size(), &from, &port);
        if (size < 0)
            break;
        datagram.resize(int(size));
        if (asAck && datagram.size() >= 2) {
            datagram[0] = char(srtla::typeSrtAck >> 8);
            datagram[1] = char(srtla::typeSrtAck & 0xff);
        }
        fixture.listener->writeDatagram(datagram, from, port);
    }
    pump();
}

QByteArray padded(const QByteArray &bytes, int size)
{
    QByteArray out = bytes.left(size);
    out.resize(size, '\0');
    return out;
}

QByteArray withType(quint16 type, const QByteArray &bytes)
{
    QByteArray out;
    srtla::appendBe16(out, type);
    return out + bytes;
}

// The codec against a plain reading of the wire format.
void checkCodec(const QByteArray &bytes)
{
    const auto *b = reinterpret_cast<const uchar *>(bytes.constData());
    const int n = int(bytes.size());
    const quint16 be16 = n >= 2 ? quint16((b[0] << 8) | b[1]) : 0;
    const quint32 be32 = n >= 4 ? (quint32(b[0]) << 24 | quint32(b[1]) << 16 | quint32(b[2]) << 8 | b[3]) : 0;
    FUZZ_CHECK(srtla::readBe16(bytes) == be16);
    FUZZ_CHECK(srtla::readBe32(bytes) == be32);

    // Type 0 is none of the wire's, and what a datagram shorter than 2 bytes reads as.
    for (const quint16 type : {srtla::typeKeepalive, srtla::typeAck, srtla::typeRegister1, srtla::typeRegister2,
                               srtla::typeSrtAck, quint16(be16 ? be16 : 1)}) {
        FUZZ_CHECK(srtla::isPacket(bytes, type, -1) == (n >= 2 && be16 == type));
        FUZZ_CHECK(srtla::isPacket(bytes, type, srtla::registrationSize)
                   == (n == srtla::registrationSize && be16 == type));
    }

    quint32 sequence = 0xdeadbeef;
    const bool data = n >= srtla::srtHeaderSize && !(be32 & 0x80000000u);
    FUZZ_CHECK(srtla::srtDataSequence(bytes, sequence) == data);
    FUZZ_CHECK(sequence == (data ? be32 : 0xdeadbeef));

    const QByteArray reg2 = srtla::makeRegister2(bytes);
    FUZZ_CHECK(reg2.size() == 2 + n && reg2.mid(2) == bytes);
    FUZZ_CHECK(srtla::isPacket(reg2, srtla::typeRegister2, -1));

    const auto word = [](const QByteArray &from, int at) {
        return srtla::readBe32(QByteArray::fromRawData(from.constData() + at, 4));
    };
    QList<quint32> sequences;
    for (int i = 0; i + 4 <= n && sequences.size() < srtla::sequencesPerAck; i += 4)
        sequences.append(word(bytes, i));
    const QByteArray ack = srtla::makeAck(sequences);
    FUZZ_CHECK(ack.size() == 4 + 4 * sequences.size());
    FUZZ_CHECK(srtla::readBe32(ack) == quint32(srtla::typeAck) << 16);
    for (int i = 0; i < sequences.size(); ++i)
        FUZZ_CHECK(word(ack, 4 + 4 * i) == sequences.at(i));

    QByteArray written;
    srtla::appendBe16(written, be16);
    srtla::appendBe32(written, be32);
    FUZZ_CHECK(written.size() == 6 && srtla::readBe16(written) == be16 && word(written, 2) == be32);
    FUZZ_CHECK(srtla::makeTypeOnly(be16) == written.left(2));
}

// The reader of SRT control packets against a plain reading.
void checkSrtControl(const QByteArray &bytes)
{
    const auto *b = reinterpret_cast<const uchar *>(bytes.constData());
    const int n = int(bytes.size());
    const auto word = [&](int at) {
        return quint32(b[at]) << 24 | quint32(b[at + 1]) << 16 | quint32(b[at + 2]) << 8 | b[at + 3];
    };
    const bool control = n >= srt::headerSize && (b[0] & 0x80);
    const quint32 type = control ? (word(0) >> 16) & 0x7fff : 0xffff;

    const std::optional<srt::FullAck> ack = srt::readFullAck(bytes);
    FUZZ_CHECK(ack.has_value() == (type == 2 && n >= srt::headerSize + 28));
    if (ack) {
        FUZZ_CHECK(ack->lastAcknowledged == (word(16) & 0x7fffffffu));
        FUZZ_CHECK(ack->rttUs == word(20) && ack->rttVarianceUs == word(24) && ack->availableBuffer == word(28));
        FUZZ_CHECK(ack->packetsPerSecond == word(32) && ack->capacityPacketsPerSecond == word(36)
                   && ack->bytesPerSecond == word(40));
    }

    const QList<srt::LossRange> ranges = srt::readLossRanges(bytes);
    FUZZ_CHECK(type == 3 || ranges.isEmpty());
    FUZZ_CHECK(ranges.size() <= qMax(0, (n - srt::headerSize) / 4));
    for (const srt::LossRange &range : ranges) {
        FUZZ_CHECK(range.first <= 0x7fffffffu && range.last <= 0x7fffffffu);
        FUZZ_CHECK(range.count() >= 1 && range.count() <= 0x40000000u);
    }

    const std::optional<QString> id = srt::readStreamId(bytes);
    FUZZ_CHECK(!id || (type == 0 && n >= 64 + 4 && word(36) == 0xffffffffu && id->size() <= 512));
}

// The figures and the document against what they promise.
void checkFigures(const SrtlaEngine &engine)
{
    const QList<GroupFigures> all = engine.figures();
    int feeding = 0;
    for (const GroupFigures &group : all) {
        feeding += group.feedsListener ? 1 : 0;
        FUZZ_CHECK(group.bitsPerSecond >= 0 && group.uptimeMs >= 0 && group.srtIdleMs >= -1);
        FUZZ_CHECK(group.dataPackets <= group.packets && group.dataBytes <= group.bytes);
        quint64 packets = 0;
        double shares = 0.0;
        for (const LinkFigures &link : group.links) {
            FUZZ_CHECK(link.number >= 1 && link.idleMs >= 0 && link.ageMs >= link.idleMs);
            FUZZ_CHECK(link.share >= 0.0 && link.share <= 1.0 && link.bitsPerSecond >= 0);
            packets += link.packets;
            shares += link.share;
        }
        FUZZ_CHECK(packets <= group.packets && shares <= 1.0 + 1e-9);
    }
    FUZZ_CHECK(feeding <= 1);

    const QJsonObject root = QJsonDocument::fromJson(stats::document(engine, QStringLiteral("feed"))).object();
    FUZZ_CHECK(root.value(QStringLiteral("status")) == QStringLiteral("ok"));
    const QJsonObject publishers = root.value(QStringLiteral("publishers")).toObject();
    FUZZ_CHECK(feeding == 0 || publishers.contains(QStringLiteral("feed")));
    for (const QJsonValue &publisher : publishers) {
        for (const char *member : {"bitrate", "uptime", "msRcvBuf", "pktRcvLoss", "bytesRcvLoss", "pktRcvDrop",
                                   "bytesRcvDrop", "dropped_pkts"})
            FUZZ_CHECK(publisher.toObject().value(QLatin1String(member)).toInteger(-1) >= 0);
    }
}

// A view on a heap block of exactly the datagram's size, as the engine gets
// from its receive buffer: AddressSanitizer catches a read past the end.
class Exact
{
public:
    explicit Exact(const QByteArray &bytes) : block(new char[size_t(bytes.size())])
    {
        std::copy(bytes.cbegin(), bytes.cend(), block.get());
        view = QByteArray::fromRawData(block.get(), bytes.size());
    }
    operator const QByteArray &() const { return view; }

private:
    std::unique_ptr<char[]> block;
    QByteArray view;
};

void runRecord(quint8 header, const QByteArray &bytes)
{
    SrtlaEngineProbe &probe = *fixture.probe;
    const Endpoint &from = fixture.endpoints[header & 3];
    const int op = (header >> 2) & 7;
    const int flags = header >> 5;

    switch (op) {
    case Raw:
        probe.dispatch(Exact(bytes), from);
        break;
    case Register1: {
        const QByteArray register1 = padded(bytes, srtla::groupIdSize);
        probe.dispatch(Exact(withType(srtla::typeRegister1, register1)), from);
        // The answer went to the endpoint's socket, which nothing reads: an
        // id issued alike stands in for it.
        fixture.issued[header & 3] = probe.issueGroupId(register1.left(srtla::senderKeySize), from);
        break;
    }
    case Register2: {
        QByteArray id = fixture.issued[flags & 3];
        if (id.isEmpty() || (flags & 4))
            id = padded(bytes, srtla::groupIdSize);
        probe.dispatch(Exact(withType(srtla::typeRegister2, id)), from);
        break;
    }
    case SrtPacket: {
        QByteArray packet = bytes.size() < srtla::srtHeaderSize ? padded(bytes, srtla::srtHeaderSize) : bytes;
        if (flags & 1)
            packet[0] = char(packet[0] & 0x7f);
        if (flags & 2)
            packet[0] = char(packet[0] | 0x80);
        probe.dispatch(Exact(packet), from);
        break;
    }
    case Keepalive:
        probe.dispatch(Exact(withType(srtla::typeKeepalive, bytes)), from);
        break;
    case Answer: {
        const QByteArray id = probe.groupRegisteredFrom(fixture.endpoints[flags & 3]);
        probe.answer(id, Exact((flags & 4) ? withType(srtla::typeSrtAck, bytes) : bytes));
        break;
    }
    case TimePasses:
        probe.age(bytes.size() >= 2 ? qint64(srtla::readBe16(bytes)) * 16 : 9000);
        probe.cleanupSessions();
        break;
    case Misc:
        switch (flags & 3) {
        case 0:
            probe.publishStatistics();
            checkFigures(*fixture.engine);
            // The callers judged, their listener opened again: the redial.
            if (flags & 4) {
                probe.checkWaitingCallers();
                fixture.engine->listenerReopened(fixture.listener->localPort());
            }
            break;
        case 1:
            listenerEchoes(flags & 4);
            break;
        case 2:
            // Callers routed by stream id, to the listener or to nobody, or
            // passed as they come.
            if (!bytes.isEmpty() && (bytes[0] & 1))
                fixture.engine->setCameraPorts({{QStringLiteral("cam2"), fixture.listener->localPort()},
                                                {QStringLiteral("cam3"), fixture.deadPort}});
            else
                fixture.engine->setCameraPorts({});
            restart((flags & 4) ? fixture.deadPort : fixture.listener->localPort());
            break;
        case 3:
            fixture.phone->writeDatagram(bytes, QHostAddress::LocalHost, fixture.listenPort);
            pump();
            break;
        }
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Same table order in every run, so that an input replays the same way.
    QHashSeed::setDeterministicGlobalSeed();
    static int argc = 1;
    static char name[] = "fuzz_engine_datagrams";
    static char *argv[] = {name, nullptr};
    new QCoreApplication(argc, argv);

    // Three senders over IPv4 and one over IPv6, which share the tables.
    for (int i = 0; i < 3; ++i)
        fixture.endpoints[i] = Endpoint{QHostAddress(QStringLiteral("127.0.0.%1").arg(2 + i)), quint16(20002 + i)};
    fixture.endpoints[3] = Endpoint{QHostAddress(QHostAddress::LocalHostIPv6), 20005};
    fixture.listener = new QUdpSocket;
    FUZZ_CHECK(fixture.listener->bind(QHostAddress::LocalHost, 0));
    fixture.phone = new QUdpSocket;
    FUZZ_CHECK(fixture.phone->bind(QHostAddress(QStringLiteral("127.0.0.6")), 0));
    fixture.deadPort = freeUdpPort();

    fixture.engine = new SrtlaEngine;
    fixture.probe = new SrtlaEngineProbe(*fixture.engine);
    restart(fixture.listener->localPort());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    SrtlaEngineProbe &probe = *fixture.probe;
    // Each input starts from an empty engine wired to the listener.
    if (++fixture.inputs % restartEvery == 0 || probe.srtPort() != fixture.listener->localPort())
        restart(fixture.listener->localPort());
    probe.removeAllGroups();
    for (QByteArray &id : fixture.issued)
        id.clear();

    const QByteArray all = QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));
    checkCodec(all);

    std::size_t at = 0;
    while (at < size) {
        const quint8 header = data[at++];
        std::size_t length = 0;
        if (at + 2 <= size)
            length = std::size_t(data[at] << 8 | data[at + 1]);
        at = qMin(at + 2, size);
        length = qMin(length, size - at);
        const QByteArray bytes(reinterpret_cast<const char *>(data + at), qsizetype(length));
        at += length;

        checkCodec(bytes);
        checkSrtControl(bytes);
        runRecord(header, bytes);
    }
    // Once per input: hashing the 256-byte group ids is what a check costs.
    const QString broken = probe.inconsistency();
    if (!broken.isEmpty()) {
        std::fprintf(stderr, "engine tables: %s\n", qPrintable(broken));
        std::abort();
    }

    drain(*fixture.listener);
    drain(*fixture.phone);
    return 0;
}
