#include "engine_harness.h"
#include "srtla_packets.h"

#include <QTest>
#include <QtEndian>
#include <QTimer>

#include <numeric>

namespace {

std::optional<GroupFigures> onlyGroup(const SrtlaEngine &engine)
{
    const QList<GroupFigures> all = engine.figures();
    if (all.size() != 1)
        return std::nullopt;
    return all.first();
}

// The group of the sender whose log name is `shortId`.
std::optional<GroupFigures> groupNamed(const SrtlaEngine &engine, const QString &shortId)
{
    for (const GroupFigures &figures : engine.figures()) {
        if (figures.shortId == shortId)
            return figures;
    }
    return std::nullopt;
}

// Sends `perTick` full-sized data packets on each link every 10 ms while
// it lives, sequence numbers counting on over all links.
class PacedSender
{
public:
    PacedSender(SrtlaSender &sender, QList<int> perTick) : sender(sender), perTick(std::move(perTick))
    {
        QObject::connect(&timer, &QTimer::timeout, [this] {
            for (int link = 0; link < this->perTick.size(); ++link) {
                for (int i = 0; i < this->perTick.at(link); ++i)
                    this->sender.send(link, srtData(++sequence));
            }
        });
        timer.start(10);
    }
    void setPerTick(QList<int> counts) { perTick = std::move(counts); }

private:
    SrtlaSender &sender;
    QList<int> perTick;
    quint32 sequence = 0;
    QTimer timer;
};

} // namespace

class TestFigures : public QObject
{
    Q_OBJECT

private slots:
    void countsEveryDatagramOfEachLink()
    {
        EngineHarness h;
        QVERIFY(h.start());
        auto sender = h.connectedSender(2);
        QVERIFY(sender);
        // The caller's connection request on link 0 counts too.
        QVERIFY(h.admit(*sender));
        const quint64 request = srtHandshake(srt::HandshakeType::Conclusion).size();
        for (quint32 i = 0; i < 30; ++i)
            sender->send(0, srtData(i, 1000));
        for (quint32 i = 30; i < 40; ++i)
            sender->send(1, srtData(i, 500));
        sender->send(1, srtControl(6, 16)); // an ACKACK
        sender->sendKeepalive(1);
        QVERIFY(SrtlaSender::waitFor([&] { return h.listener.received().size() == 41; }, 2000));
        QVERIFY(SrtlaSender::waitFor([&] { return sender->received(1).size() >= 2; }, 2000));

        const std::optional<GroupFigures> group = onlyGroup(h.engine);
        QVERIFY(group);
        QCOMPARE(group->shortId, shortId(sender->groupId()));
        QCOMPARE(group->packets, 43u);
        QCOMPARE(group->bytes, request + 30 * 1000 + 10 * 500 + 16 + 10);
        QCOMPARE(group->dataPackets, 40u);
        QCOMPARE(group->dataBytes, 30u * 984 + 10 * 484);
        // Fed, but the listener has only answered its caller's handshake, as
        // it does to callers it may yet refuse: that says nothing.
        QVERIFY(!group->feedsListener);
        QVERIFY(!group->listenerHolds);
        QCOMPARE(group->listenerIdleMs, -1);
        QVERIFY(group->srtIdleMs >= 0 && group->srtIdleMs < 1000);
        QVERIFY(group->streamId.isEmpty());
        QVERIFY(!group->listenerAck);
        QCOMPARE(group->links.size(), 2);
        QCOMPARE(group->links.at(0).number, 1);
        QCOMPARE(group->links.at(0).packets, 31u);
        QCOMPARE(group->links.at(0).bytes, request + 30000);
        QCOMPARE(group->links.at(1).number, 2);
        QCOMPARE(group->links.at(1).packets, 12u);
        QCOMPARE(group->links.at(1).bytes, 5000u + 16 + 10);
    }

    // Rates and shares over the latest second, while a stream flows: 3
    // packets on link 1 to every 1 on link 2, then link 2 falls silent.
    void ratesSharesAndSilence()
    {
        EngineHarness h;
        QVERIFY(h.start());
        auto sender = h.connectedSender(2);
        QVERIFY(sender);
        sender->setKeepReceived(false);
        PacedSender paced(*sender, {3, 1});
        QTest::qWait(2300); // two statistics ticks at least, the first interval full

        std::optional<GroupFigures> group = onlyGroup(h.engine);
        QVERIFY(group);
        const LinkFigures first = group->links.at(0);
        const LinkFigures second = group->links.at(1);
        QCOMPARE(first.share + second.share, 1.0);
        QVERIFY2(qAbs(first.share - 0.75) < 0.05, qPrintable(QString::number(first.share)));
        // One interval, one clock: the links' rates add up to the group's,
        // less the rounding of each.
        QVERIFY(qAbs(first.bitsPerSecond + second.bitsPerSecond - group->bitsPerSecond) <= 2);
        // 400 full packets a second at most, as paced: not more than sent.
        QVERIFY2(group->bitsPerSecond > 0 && group->bitsPerSecond <= 400 * 1316 * 8 * 11 / 10,
                 qPrintable(QString::number(group->bitsPerSecond)));
        QVERIFY(first.idleMs < 500 && second.idleMs < 500);
        QVERIFY(group->uptimeMs >= first.ageMs && first.ageMs >= 2000 && first.ageMs < 10000);

        paced.setPerTick({3, 0});
        QTest::qWait(2300);
        group = onlyGroup(h.engine);
        QVERIFY(group);
        QCOMPARE(group->links.at(0).share, 1.0);
        QCOMPARE(group->links.at(1).share, 0.0);
        QCOMPARE(group->links.at(1).bitsPerSecond, 0);
        QCOMPARE(group->links.at(0).bitsPerSecond, group->bitsPerSecond);
        QVERIFY(group->links.at(1).idleMs >= 2000);
        QVERIFY(group->links.at(0).idleMs < 500);
        QVERIFY(group->links.at(1).ageMs >= group->links.at(1).idleMs);
    }

    // The listener's full ACK goes to the sender over every link; the
    // sender's ACKACK of its number, over one link, gives that link its
    // round trip. Only once per ACK, and only for an ACK that went out.
    void roundTripPerLink()
    {
        EngineHarness h;
        QVERIFY(h.start());
        auto sender = h.connectedSender(2);
        QVERIFY(sender);
        const quint16 groupPort = h.openGroupSocket(*sender, 0, srtData(1, 1016));
        QVERIFY(groupPort != 0);
        const auto numbered = [](QByteArray packet, quint32 number) {
            qToBigEndian<quint32>(number, packet.data() + 4);
            return packet;
        };
        const auto ack = [&](quint32 number) {
            const qsizetype before = sender->received(1).size();
            h.listener.sendTo(numbered(srtFullAck(25000, 3000, 7000, 450, 9000, 600000), number), groupPort);
            return SrtlaSender::waitFor([&] { return sender->received(1).size() > before; }, 2000);
        };
        const auto ackAck = [&](int link, quint32 number) {
            sender->send(link, numbered(srtControl(quint16(srt::ControlType::AckAck)), number));
            QTest::qWait(100);
            const std::optional<GroupFigures> group = onlyGroup(h.engine);
            return group ? group->links.at(link).rttMs : -2.0;
        };

        QCOMPARE(onlyGroup(h.engine)->links.at(1).rttMs, -1.0);
        QVERIFY(ack(7));
        QTest::qWait(80);
        const double first = ackAck(1, 7);
        QVERIFY2(first >= 80 && first < 1000, qPrintable(QString::number(first)));
        QCOMPARE(onlyGroup(h.engine)->links.at(0).rttMs, -1.0);
        // The same ACKACK again, and one for an ACK that never went out.
        QCOMPARE(ackAck(0, 7), -1.0);
        QCOMPARE(ackAck(0, 99), -1.0);
        // A quick answer pulls the figure down by an eighth of the way.
        QVERIFY(ack(8));
        const double second = ackAck(1, 8);
        QVERIFY2(second < first && second > first * 7 / 8 - 1, qPrintable(QString::number(second)));
    }

    // A link that joins just before a tick, too young for a rate of its
    // own, still shares the group's interval: its bytes before the tick are
    // not counted again in the next one.
    void aLinkJoiningJustBeforeATickSharesTheGroupsInterval()
    {
        EngineHarness h;
        QVERIFY(h.start());
        auto sender = h.connectedSender(1);
        QVERIFY(sender);
        sender->setKeepReceived(false);
        PacedSender paced(*sender, {1});
        QTest::qWait(150);

        QStringList faults;
        const auto checkShares = [&] {
            for (const GroupFigures &group : h.engine.figures()) {
                double sum = 0.0;
                for (const LinkFigures &link : group.links)
                    sum += link.share;
                if (sum > 1.0 + 1e-9)
                    faults.append(QStringLiteral("shares add up to %1").arg(sum));
            }
        };
        QObject::connect(&h.engine, &SrtlaEngine::statisticsChanged, &h.engine, checkShares);
        const auto tick = [&] { QVERIFY(QMetaObject::invokeMethod(&h.engine, "publishStatistics")); };

        // The join, a burst on the new link and the tick within 100 ms: tried
        // again with another link should a loaded machine take longer.
        const int burst = 40;
        bool joinedJustBefore = false;
        for (int attempt = 0; attempt < 5 && !joinedJustBefore; ++attempt) {
            const int link = sender->addLink(QHostAddress(QHostAddress(QHostAddress::LocalHost).toIPv4Address() + 2 + quint32(attempt)));
            QVERIFY(link > 0);
            QVERIFY(sender->registerLink(link));
            for (int i = 0; i < burst; ++i)
                sender->send(link, srtData(quint32(100000 * (attempt + 1) + i)));
            QVERIFY(SrtlaSender::waitFor([&] {
                const std::optional<GroupFigures> group = onlyGroup(h.engine);
                return group && group->links.size() == link + 1 && group->links.at(link).packets == burst;
            }, 2000));
            tick();
            joinedJustBefore = onlyGroup(h.engine)->links.at(link).ageMs < 100;
        }
        QVERIFY2(joinedJustBefore, "no link joined less than 100 ms before a tick");

        // Two more intervals, the first one the young link's own rate closes.
        for (int i = 0; i < 2; ++i) {
            QTest::qWait(150);
            tick();
        }
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QStringLiteral(", "))));
        // Only the first link carried the latest interval.
        const std::optional<GroupFigures> group = onlyGroup(h.engine);
        QVERIFY(group);
        QCOMPARE(group->links.first().share, 1.0);
        QCOMPARE(group->links.last().share, 0.0);
    }

    void readsTheListenersAcksAndNaks()
    {
        EngineHarness h;
        QVERIFY(h.start());
        auto sender = h.connectedSender(2);
        QVERIFY(sender);
        const quint16 groupPort = h.openGroupSocket(*sender, 0, srtData(1, 1016));
        QVERIFY(groupPort != 0);
        // Everything still reaches the sender as it did.
        const auto answered = [&](int count) {
            return SrtlaSender::waitFor([&] { return sender->received(0).size() == count; }, 2000);
        };

        const QByteArray full = srtFullAck(25000, 3000, 7000, 450, 9000, 600000);
        h.listener.sendTo(full, groupPort);
        QVERIFY(answered(1));
        std::optional<GroupFigures> group = onlyGroup(h.engine);
        QVERIFY(group && group->listenerAck);
        QCOMPARE(group->listenerAck->rttUs, 25000u);
        QCOMPARE(group->listenerAck->rttVarianceUs, 3000u);
        QCOMPARE(group->listenerAck->availableBuffer, 7000u);
        QCOMPARE(group->listenerAck->packetsPerSecond, 450u);
        QCOMPARE(group->listenerAck->capacityPacketsPerSecond, 9000u);
        QCOMPARE(group->listenerAck->bytesPerSecond, 600000u);
        QCOMPARE(group->largestAvailableBuffer, 7000u);

        // Light and small ACKs between the full ones leave them be; a later
        // full one replaces them, the largest free room stays.
        h.listener.sendTo(full.left(20), groupPort);
        h.listener.sendTo(full.left(32), groupPort);
        h.listener.sendTo(srtFullAck(31000, 2000, 6500, 460, 9100, 610000), groupPort);
        QVERIFY(answered(4));
        group = onlyGroup(h.engine);
        QCOMPARE(group->listenerAck->rttUs, 31000u);
        QCOMPARE(group->listenerAck->availableBuffer, 6500u);
        QCOMPARE(group->largestAvailableBuffer, 7000u);
        QCOMPARE(group->lostPackets, 0u);

        // The listener repeats its loss list until the packets come; each
        // number counts once.
        struct Step
        {
            QByteArray nak;
            quint64 lost;
        };
        const QList<Step> steps{
            {srtNak({5}), 1},
            {srtNak({5}), 1},
            {srtNak({0x80000000u | 5, 9}), 5},
            {srtNak({3}), 5},
            {srtNak({0x80000000u | 5, 9, 12, 0x80000000u | 20, 22}), 9},
            {srtNak({0x80000000u | 0x7ffffff0u, 2}), 9},
            {srtNak({0x80000000u | 21, 30}), 17},
        };
        int count = 4;
        for (const Step &step : steps) {
            h.listener.sendTo(step.nak, groupPort);
            QVERIFY(answered(++count));
            QCOMPARE(onlyGroup(h.engine)->lostPackets, step.lost);
        }
        QCOMPARE(sender->received(0).last(), steps.last().nak);

        // Lost now: 5 to 9, 12, 20 to 30. A lost packet sent again is on its
        // way; one the listener acknowledges past without it was given up.
        const auto ackAt = [&](quint32 sequence, int size) {
            QByteArray ack = srtFullAck(31000, 2000, 6500, 460, 9100, 610000).left(size);
            qToBigEndian<quint32>(sequence, ack.data() + 16);
            return ack;
        };
        for (const quint32 sequence : {7u, 8u, 25u})
            sender->send(1, srtData(sequence));
        QVERIFY(SrtlaSender::waitFor([&] { return h.listener.received().size() == 4; }, 2000));
        struct Acked
        {
            QByteArray ack;
            quint64 dropped;
        };
        for (const Acked &acked : QList<Acked>{{ackAt(5, 20), 0},
                                               {ackAt(10, 20), 3},  // 5, 6, 9
                                               {ackAt(13, 32), 4},  // 12
                                               {ackAt(21, 44), 5},  // 20
                                               {ackAt(31, 44), 14}, // 21 to 30 but 25
                                               {ackAt(40, 44), 14}}) {
            h.listener.sendTo(acked.ack, groupPort);
            QVERIFY(answered(++count));
            QCOMPARE(onlyGroup(h.engine)->droppedPackets, acked.dropped);
        }
        QCOMPARE(onlyGroup(h.engine)->lostPackets, 17u);

        // A new connection of the caller counts from nothing: its sequence
        // numbers start anywhere.
        sender->send(0, srtHandshake(srt::HandshakeType::Induction));
        QVERIFY(SrtlaSender::waitFor([&] { return h.listener.received().size() == 5; }, 2000));
        group = onlyGroup(h.engine);
        QVERIFY(!group->listenerAck);
        QCOMPARE(group->lostPackets, 0u);
        QCOMPARE(group->droppedPackets, 0u);
        h.listener.sendTo(srtNak({3}), groupPort);
        QVERIFY(answered(++count));
        QCOMPARE(onlyGroup(h.engine)->lostPackets, 1u);
    }

    void streamIdFromTheCallersConclusion()
    {
        EngineHarness h;
        QVERIFY(h.start());
        auto sender = h.connectedSender(1);
        QVERIFY(sender);
        QVERIFY(h.admit(*sender));
        const auto streamId = [&](const QByteArray &handshake) {
            const qsizetype before = h.listener.received().size();
            sender->send(0, handshake);
            if (!SrtlaSender::waitFor([&] { return h.listener.received().size() == before + 1; }, 2000))
                return QStringLiteral("(not forwarded)");
            return onlyGroup(h.engine)->streamId;
        };
        using HS = srt::HandshakeType;
        const QByteArray sid = srtHandshakeRequest() + srtStreamIdExtension("#!::r=live/feed,m=publish");
        QCOMPARE(streamId(srtHandshake(HS::Induction)), QString());
        QCOMPARE(streamId(srtHandshake(HS::Conclusion, sid)), QStringLiteral("#!::r=live/feed,m=publish"));
        // The conclusion repeated without one, or another packet, keeps it...
        QCOMPARE(streamId(srtHandshake(HS::Conclusion, srtHandshakeRequest())), QStringLiteral("#!::r=live/feed,m=publish"));
        QCOMPARE(streamId(srtData(1)), QStringLiteral("#!::r=live/feed,m=publish"));
        // ...a new connection names its stream afresh.
        QCOMPARE(streamId(srtHandshake(HS::Induction)), QString());
        QCOMPARE(streamId(srtHandshake(HS::Conclusion, srtStreamIdExtension("other"))), QStringLiteral("other"));
    }

    // The listener says which group it feeds: what a sender sends, anyone
    // may send.
    void theGroupTheListenerAnsweredLastFeedsIt()
    {
        EngineHarness h;
        QVERIFY(h.start());
        auto a = h.connectedSender(1);
        auto b = h.connectedSender(1);
        auto dialing = h.connectedSender(1);
        QVERIFY(a && b && dialing);
        const QString nameA = shortId(a->groupId());
        const QString nameB = shortId(b->groupId());
        const auto feeding = [&] {
            QStringList names;
            for (const GroupFigures &figures : h.engine.figures()) {
                if (figures.feedsListener)
                    names.append(figures.shortId);
            }
            return names;
        };
        QCOMPARE(h.engine.figures().size(), 3);
        QCOMPARE(feeding(), QStringList());

        // A handshake goes to callers the listener may yet refuse: the
        // admissions' answers make none of the groups the fed one.
        const quint16 portA = h.openGroupSocket(*a, 0, srtData(1));
        const quint16 portB = h.openGroupSocket(*b, 0, srtData(1));
        QVERIFY(portA && portB && h.admit(*dialing));
        QCOMPARE(feeding(), QStringList());

        h.listener.sendTo(srtToCaller(srt::ControlType::Keepalive), portA);
        QVERIFY(SrtlaSender::waitFor([&] { return feeding() == QStringList{nameA}; }, 2000));
        QTest::qWait(20);
        h.listener.sendTo(srtFullAck(20000, 1000, 8000, 100, 1000, 130000), portB);
        QVERIFY(SrtlaSender::waitFor([&] { return feeding() == QStringList{nameB}; }, 2000));
        // Shut down by the listener, a connection is over at once.
        h.listener.sendTo(srtToCaller(srt::ControlType::Shutdown), portB);
        QVERIFY(SrtlaSender::waitFor([&] { return feeding() == QStringList{nameA}; }, 2000));
        QVERIFY(groupNamed(h.engine, nameA)->listenerIdleMs >= 20);
        QVERIFY(!groupNamed(h.engine, nameB)->listenerHolds);
        QVERIFY(!groupNamed(h.engine, shortId(dialing->groupId()))->listenerHolds);
    }
};

QTEST_GUILESS_MAIN(TestFigures)
#include "tst_figures.moc"
