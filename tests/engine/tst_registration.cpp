/*
 * Drives a running engine with simulated senders and checks who gets into a group, who is refused
 * and which group is removed for whom. A sender first sends REG1 with a key and gets back a full
 * group id, then each link sends REG2 with that id and is answered with REG3, an error or "no
 * group". The tests judge the outcome by these answers and by the exact log lines. Later tests
 * fill the bounds on links and groups and send malformed datagrams, which must get no answer at
 * all.
 */
#include "engine_harness.h"
#include "srtla_network_share.h"
#include "srtla_packets.h"

#include <QSignalSpy>
#include <QTest>

#include <memory>
#include <vector>

using Answer = SrtlaSender::Answer;

namespace {

// Two loopback addresses, so that links can differ in their address and not just in their port.
// For the bounds per network, each one is a network of its own.
const QHostAddress linkA(QStringLiteral("127.0.0.2"));
const QHostAddress linkB(QStringLiteral("127.0.0.3"));

QString endpointText(const SrtlaSender &sender, int link)
{
    return QStringLiteral("%1:%2").arg(sender.localAddress(link).toString()).arg(sender.localPort(link));
}

} // namespace

// Every test starts a harness of its own, so groups and log lines do not carry over. The German
// log texts are compared word for word: changing one in the engine breaks these tests.
class TestRegistration : public QObject
{
    Q_OBJECT

private slots:
    void registersAGroupAndItsLinks()
    {
        EngineHarness h;
        QVERIFY(h.start());
        auto sender = h.sender();
        // addLink returns the index of the new link, and the later calls name the link by it.
        QVERIFY(sender->addLink(linkA) == 0 && sender->addLink(linkB) == 1);
        const QByteArray key = SrtlaSender::randomKey();
        QVERIFY(sender->registerGroup(key, 0));
        QCOMPARE(sender->groupId().size(), 256);
        // The first 128 bytes of the id are the sender's key; the other 128 come from the
        // receiver.
        QCOMPARE(sender->groupId().left(128), key);
        // The whole log is compared, so an extra line from the start or from REG1 fails the test
        // too.
        QCOMPARE(h.logs(), QStringList({QStringLiteral("START | SRTLA UDP %1 → SRT 127.0.0.1:%2")
                                            .arg(h.port)
                                            .arg(h.listener.port()),
                                        "REG1 | Neue Gruppe " + shortId(key) + " von " + endpointText(*sender, 0)}));

        // The link that sent REG1 may join as well.
        QVERIFY(sender->registerLink(0));
        QVERIFY(sender->registerLink(1));
        QCOMPARE(h.logsStartingWith("REG3"),
                 QStringList({"REG3 | Weg " + endpointText(*sender, 0) + " verbunden, Gruppe " + shortId(key),
                              "REG3 | Weg " + endpointText(*sender, 1) + " verbunden, Gruppe " + shortId(key)}));

        // Joining again is answered again, but logged once.
        QVERIFY(sender->registerLink(1));
        QCOMPARE(h.logsStartingWith("REG3").size(), 2);
    }

    void repeatedRegister1ReplacesTheGroupOnce()
    {
        EngineHarness h;
        QVERIFY(h.start());
        auto sender = h.connectedSender(1);
        QVERIFY(sender);
        const QByteArray key = sender->groupId().left(128);
        const QByteArray first = sender->groupId();

        // The same key on the same link: the REG1 itself already removes the existing group,
        // before any REG2 brings the new id back.
        QVERIFY(sender->registerGroup(key, 0));
        const QByteArray second = sender->groupId();
        QCOMPARE(second.left(128), first.left(128));
        // The receiver's half differs for each REG1, which is how an id of the earlier session can
        // be told from the current one although the key is the same.
        QVERIFY(second.mid(128) != first.mid(128));
        QCOMPARE(h.logsStartingWith("GRUPPE"),
                 QStringList({"GRUPPE | " + shortId(key) + " entfernt: Neue Sitzung desselben Senders"}));

        // The old id is gone; its link has to join the new group.
        QCOMPARE(sender->sendRegister2(0, first), Answer::RegisterNoGroup);
        QVERIFY(sender->registerLink(0));
    }

    void newKeyFromTheSameEndpointReplacesItsGroup()
    {
        EngineHarness h;
        QVERIFY(h.start());
        auto sender = h.connectedSender(1);
        QVERIFY(sender);
        const QByteArray oldKey = sender->groupId().left(128);
        QVERIFY(sender->registerGroup(SrtlaSender::randomKey(), 0));
        // The key is new here, so only the endpoint ties the two registrations together, and the
        // log gives another reason than for a repeated key.
        QCOMPARE(h.logsStartingWith("GRUPPE"), QStringList({"GRUPPE | " + shortId(oldKey) + " entfernt: Neu-Registrierung"}));
    }

    void register2WithAnUnknownIdGetsNoGroup_data()
    {
        QTest::addColumn<QString>("id");
        QTest::newRow("never issued") << "never issued";
        QTest::newRow("group removed a moment ago") << "removed";
        QTest::newRow("issued, one byte changed") << "changed";
        QTest::newRow("issued before a restart") << "restart";
    }
    void register2WithAnUnknownIdGetsNoGroup()
    {
        QFETCH(QString, id);
        EngineHarness h;
        QVERIFY(h.start());
        auto sender = h.connectedSender(1);
        QVERIFY(sender);
        // The "never issued" row matches none of the branches below and keeps these bytes: the
        // right length, but no id the engine gave out.
        QByteArray groupId = QByteArray(256, '\x11');
        if (id == QLatin1String("removed")) {
            groupId = sender->groupId();
            QVERIFY(sender->registerGroup(SrtlaSender::randomKey(), 0)); // replaces it
        } else if (id == QLatin1String("changed")) {
            // Registering again yields an id that is issued but not yet used. Unchanged it would
            // be accepted, so the altered byte alone causes the refusal.
            QVERIFY(sender->registerGroup(SrtlaSender::randomKey(), 0));
            groupId = sender->groupId();
            // Byte 200 lies in the receiver's half, 128 to 255, so the sender's key stays intact.
            // The XOR with 1 changes the byte whatever its value.
            groupId[200] = char(groupId[200] ^ 0x01);
        } else if (id == QLatin1String("restart")) {
            QVERIFY(sender->registerGroup(SrtlaSender::randomKey(), 0));
            groupId = sender->groupId();
            h.engine.stop();
            // The same port again, so that the probe reaches the restarted engine. An id issued
            // before the stop must not outlive it, even if no link had used it yet.
            QVERIFY(h.engine.start(h.port, QHostAddress::LocalHost, h.listener.port()));
        }
        // A phone may probe with an id of its own before it sends REG1.
        auto probe = h.sender();
        QVERIFY(probe->addLink(linkB) == 0);
        QCOMPARE(probe->sendRegister2(0, groupId), Answer::RegisterNoGroup);
        // The one REG3 belongs to connectedSender at the beginning; the probe must not add
        // another.
        QCOMPARE(h.logsStartingWith("REG3").size(), 1);
    }

    // A REG1 stores nothing: only a REG2 that brings its id back makes the
    // group.
    void aGroupExistsFromItsFirstLink()
    {
        EngineHarness h;
        QSignalSpy statistics(&h.engine, &SrtlaEngine::statisticsChanged);
        QVERIFY(h.start());
        auto sender = h.sender();
        QVERIFY(sender->addLink(linkA) == 0 && sender->addLink(linkB) == 1);
        QVERIFY(sender->registerGroup(SrtlaSender::randomKey(), 0));
        // wait() needs a signal emitted from now on, so last() cannot be a count from before the
        // REG1 was answered.
        QVERIFY(statistics.wait(1500));
        QCOMPARE(statistics.last().at(0).toInt(), 0);
        QVERIFY(sender->registerLink(1));
        QVERIFY(statistics.wait(1500));
        QCOMPARE(statistics.last().at(0).toInt(), 1);
        QCOMPARE(statistics.last().at(1).toInt(), 1);
    }

    // Two REG1 of one sender, or from one endpoint, before any REG2: the
    // later id stays, whichever of the two comes back first.
    void theLatestRegister1Wins_data()
    {
        QTest::addColumn<bool>("sameKey");
        QTest::addColumn<bool>("olderFirst");
        QTest::addColumn<QString>("reason");
        const QString newSession = QStringLiteral("Neue Sitzung desselben Senders");
        const QString again = QStringLiteral("Neu-Registrierung");
        QTest::newRow("same key, the older id first") << true << true << newSession;
        QTest::newRow("same key, the later id first") << true << false << newSession;
        QTest::newRow("same endpoint, the older id first") << false << true << again;
        QTest::newRow("same endpoint, the later id first") << false << false << again;
    }
    void theLatestRegister1Wins()
    {
        QFETCH(bool, sameKey);
        QFETCH(bool, olderFirst);
        QFETCH(QString, reason);
        EngineHarness h;
        QVERIFY(h.start());
        auto sender = h.sender();
        QVERIFY(sender->addLink(linkA) == 0 && sender->addLink(linkB) == 1);
        const QByteArray key = SrtlaSender::randomKey();
        QVERIFY(sender->registerGroup(key, 0));
        // The next registerGroup replaces the sender's id, so the older one is copied first.
        const QByteArray older = sender->groupId();
        QVERIFY(sender->registerGroup(sameKey ? key : SrtlaSender::randomKey(), 0));
        const QByteArray later = sender->groupId();
        // Neither REG1 has made a group yet, so the second has nothing to remove.
        QVERIFY(h.logsStartingWith("GRUPPE").isEmpty());

        // Both REG2 come from link 1 and both REG1 came from link 0. The later id has to remove
        // the older group before link 1 joins; otherwise the link would still belong to that group
        // and get an error.
        if (olderFirst) {
            QCOMPARE(sender->sendRegister2(1, older), Answer::Register3);
            QCOMPARE(sender->sendRegister2(1, later), Answer::Register3);
            QCOMPARE(h.logsStartingWith("GRUPPE"),
                     QStringList({"GRUPPE | " + shortId(older) + " entfernt: " + reason}));
        } else {
            QCOMPARE(sender->sendRegister2(1, later), Answer::Register3);
        }
        // Whatever came first, the older id is dead now and the later one still takes links.
        QCOMPARE(sender->sendRegister2(0, older), Answer::RegisterNoGroup);
        QCOMPARE(sender->sendRegister2(0, later), Answer::Register3);
        // With the later id first, the older one is refused without ever making a group, so there
        // is none to remove.
        QCOMPARE(h.logsStartingWith("GRUPPE").size(), olderFirst ? 1 : 0);
    }

    void aLinkCannotJoinASecondGroup()
    {
        EngineHarness h;
        QVERIFY(h.start());
        auto a = h.connectedSender(1);
        auto b = h.sender();
        QVERIFY(a && b->addLink(linkB) == 0);
        QVERIFY(b->registerGroup(SrtlaSender::randomKey(), 0));
        QVERIFY(b->registerLink(0));

        // The id is valid, so the answer is an error and not "no group": it is the link that is
        // already taken.
        QCOMPARE(a->sendRegister2(0, b->groupId()), Answer::RegisterError);

        // The link still belongs to A: its caller and data leave through A's
        // socket.
        const quint16 portA = h.openGroupSocket(*a, 0, srtData(1));
        const quint16 portB = h.openGroupSocket(*b, 0, srtData(2));
        QVERIFY(portA && portB);
        // Each group reaches the listener through a socket of its own, so different ports show
        // that the refused REG2 did not move A's link into B's group.
        QVERIFY(portA != portB);
        QCOMPARE(h.listener.received().size(), 2);
        QCOMPARE(h.logsStartingWith("SRT | Gruppe " + shortId(a->groupId()) + " → ").size(), 1);
    }

    void aGroupHasAtMostSixteenLinks()
    {
        EngineHarness h;
        QVERIFY(h.start());
        auto sender = h.sender();
        for (int i = 0; i < 17; ++i)
            QCOMPARE(sender->addLink(QHostAddress(quint32(0x7f000b00 + quint32(i)))), i);
        QVERIFY(sender->registerGroup(SrtlaSender::randomKey(), 0));
        for (int i = 0; i < 16; ++i)
            QVERIFY(sender->registerLink(i));
        // Index 16 is the seventeenth link. It is turned away while the group and its sixteen
        // links stay.
        QCOMPARE(sender->sendRegister2(16, sender->groupId()), Answer::RegisterError);
        QVERIFY(h.logsStartingWith("GRUPPE").isEmpty());
    }

    // One network holds 16 groups and 64 links at most, and the engine 4096
    // groups (here 8): a newcomer beyond a bound takes the place of the
    // stalest group the listener never answered, in that network or, for
    // the table, anywhere; a group the listener answered never gives way,
    // and a sender beyond the bounds is told no instead of being accepted
    // and then starved.
    void theStalestUnansweredGroupGivesWay_data()
    {
        QTest::addColumn<QString>("bound");
        QTest::addColumn<bool>("allAnswered");
        for (const char *bound : {"groups of a network", "links of a network", "groups of the table"}) {
            QTest::addRow("%s, one gives way", bound) << QString::fromLatin1(bound) << false;
            QTest::addRow("%s, all answered", bound) << QString::fromLatin1(bound) << true;
        }
    }
    void theStalestUnansweredGroupGivesWay()
    {
        QFETCH(QString, bound);
        QFETCH(bool, allAnswered);
        const quint32 home = linkA.toIPv4Address();
        const bool table = bound == QLatin1String("groups of the table");
        // With one link per group, the groups of a network run out first: 16 groups make 16 links,
        // far below 64.
        int groups = NetworkShare::groupsPerNetwork;
        int linksEach = 1;
        EngineHarness h;
        if (bound == QLatin1String("links of a network")) {
            // 64 / 16 gives 4 full groups, well below the 16 groups allowed, so the newcomer fails
            // on its link, the 65th.
            linksEach = 16;
            groups = NetworkShare::linksPerNetwork / linksEach;
        } else if (table) {
            groups = 8;
            h.engine.setGroupTableLimit(groups);
        }
        QVERIFY(h.start());

        // For the table, each group from an address of its own.
        std::vector<std::unique_ptr<SrtlaSender>> senders;
        for (int g = 0; g < groups; ++g) {
            const QHostAddress local(table ? home + 0x100 + quint32(g) : home);
            // The links of one group repeat the same address and differ by port alone, so all of
            // them count towards one network.
            senders.push_back(h.connectedSenderFrom(QList<QHostAddress>(linksEach, local)));
            QVERIFY(senders.back());
        }
        // Group 0 is answered and group 1 the stalest of the others: all
        // but those two speak up after.
        for (int g = 0; g < groups; ++g) {
            // Group 0 is the oldest, so it would be the first to go if the listener's answer did
            // not protect it.
            if (allAnswered || g == 0)
                QVERIFY(h.admit(*senders[size_t(g)]));
        }
        // A short gap, so that the keepalives below are clearly later than the registrations and
        // group 1 stays behind the others.
        QTest::qWait(5);
        for (int g = 2; g < groups; ++g) {
            SrtlaSender &speaker = *senders[size_t(g)];
            speaker.sendKeepalive(0);
            QVERIFY(SrtlaSender::waitFor([&] { return !speaker.received(0).isEmpty(); }, 2000));
        }

        auto newcomer = h.connectedSenderFrom({QHostAddress(table ? home + 0x200 : home)});
        // With every group answered there is nobody to displace: the newcomer gets no connection
        // and no group is removed.
        if (allAnswered) {
            QVERIFY(!newcomer);
            QVERIFY(h.logsStartingWith("GRUPPE").isEmpty());
            return;
        }
        QVERIFY(newcomer);
        QCOMPARE(h.logsStartingWith("GRUPPE"),
                 QStringList({"GRUPPE | " + shortId(senders[1]->groupId())
                              + " entfernt: Platz für einen neuen Sender"}));
        // The displaced group's id is void at once, while the answered group still takes its
        // link's repeated REG2.
        QCOMPARE(senders[1]->sendRegister2(0, senders[1]->groupId()), Answer::RegisterNoGroup);
        QCOMPARE(senders[0]->sendRegister2(0, senders[0]->groupId()), Answer::Register3);
    }

    // A network's bounds end at its edge: a sender from another address
    // still finds a place.
    void anotherNetworkKeepsItsPlaces()
    {
        EngineHarness h;
        QVERIFY(h.start());
        std::vector<std::unique_ptr<SrtlaSender>> crowd;
        for (int g = 0; g < NetworkShare::groupsPerNetwork; ++g) {
            crowd.push_back(h.connectedSenderFrom({linkA}));
            // Admitting each group takes away its chance to give way, so the next sender from this
            // address can only be refused.
            QVERIFY(crowd.back() && h.admit(*crowd.back()));
        }
        QVERIFY(!h.connectedSenderFrom({linkA}));
        QVERIFY(h.connectedSenderFrom({linkB}));
        QVERIFY(h.logsStartingWith("GRUPPE").isEmpty());
    }

    void malformedRegistrationsAreIgnored_data()
    {
        QTest::addColumn<QByteArray>("datagram");
        QByteArray reg1 = SrtlaSender::makeRegister1(SrtlaSender::randomKey());
        // A proper REG1 is 258 bytes, 2 of type and 256 of id. These rows miss that by one byte on
        // either side, as the length must match exactly.
        QTest::newRow("REG1 of 257") << reg1.left(257);
        QTest::newRow("REG1 of 259") << reg1 + '\0';
        QTest::newRow("REG2 of 257") << srtla::makeRegister2(QByteArray(255, '\x01'));
        QTest::newRow("bare REG1 type") << srtla::makeTypeOnly(srtla::typeRegister1);
        // This one is well formed, but its endpoint belongs to no group, so it must not be
        // answered either.
        QTest::newRow("keepalive from a stranger") << srtla::makeTypeOnly(srtla::typeKeepalive);
    }
    void malformedRegistrationsAreIgnored()
    {
        QFETCH(QByteArray, datagram);
        EngineHarness h;
        QVERIFY(h.start());
        UdpPeer stranger(linkA);
        stranger.sendTo(datagram, h.port);
        // Silence can only be shown by waiting: an answer would have to arrive within these 100 ms
        // to be noticed.
        QTest::qWait(100);
        QVERIFY(stranger.received().isEmpty());
        QCOMPARE(h.logs().size(), 1); // the start line
    }
};

QTEST_GUILESS_MAIN(TestRegistration)
#include "tst_registration.moc"
