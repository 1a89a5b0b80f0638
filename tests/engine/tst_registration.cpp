#include "engine_harness.h"
#include "platform_differences.h"
#include "srtla_packets.h"

#include <QTest>

#include <memory>
#include <vector>

using Answer = SrtlaSender::Answer;

namespace {

const QHostAddress linkA(QStringLiteral("127.0.0.2"));
const QHostAddress linkB(QStringLiteral("127.0.0.3"));

QString endpointText(const SrtlaSender &sender, int link)
{
    return QStringLiteral("%1:%2").arg(sender.localAddress(link).toString()).arg(sender.localPort(link));
}

} // namespace

class TestRegistration : public QObject
{
    Q_OBJECT

private slots:
    void registersAGroupAndItsLinks()
    {
        EngineHarness h;
        QVERIFY(h.start());
        auto sender = h.sender();
        QVERIFY(sender->addLink(linkA) == 0 && sender->addLink(linkB) == 1);
        const QByteArray key = SrtlaSender::randomKey();
        QVERIFY(sender->registerGroup(key, 0));
        QCOMPARE(sender->groupId().size(), 256);
        QCOMPARE(sender->groupId().left(128), key);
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

        QVERIFY(sender->registerGroup(key, 0));
        const QByteArray second = sender->groupId();
        QCOMPARE(second.left(128), first.left(128));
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
        QCOMPARE(h.logsStartingWith("GRUPPE"), QStringList({"GRUPPE | " + shortId(oldKey) + " entfernt: Neu-Registrierung"}));
    }

    void register2WithAnUnknownIdGetsNoGroup_data()
    {
        QTest::addColumn<bool>("wasIssued");
        QTest::newRow("never issued") << false;
        QTest::newRow("group removed a moment ago") << true;
    }
    void register2WithAnUnknownIdGetsNoGroup()
    {
        QFETCH(bool, wasIssued);
        EngineHarness h;
        QVERIFY(h.start());
        auto sender = h.connectedSender(1);
        QVERIFY(sender);
        QByteArray id = QByteArray(256, '\x11');
        if (wasIssued) {
            id = sender->groupId();
            QVERIFY(sender->registerGroup(SrtlaSender::randomKey(), 0)); // replaces it
        }
        // A phone may probe with an id of its own before it sends REG1.
        auto probe = h.sender();
        QVERIFY(probe->addLink(linkB) == 0);
        QCOMPARE(probe->sendRegister2(0, id), Answer::RegisterNoGroup);
        QCOMPARE(h.logsStartingWith("REG3").size(), 1);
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

        QCOMPARE(a->sendRegister2(0, b->groupId()), Answer::RegisterError);

        // The link still belongs to A: its caller and data leave through A's
        // socket.
        const quint16 portA = h.openGroupSocket(*a, 0, srtData(1));
        const quint16 portB = h.openGroupSocket(*b, 0, srtData(2));
        QVERIFY(portA && portB);
        QVERIFY(portA != portB);
        QCOMPARE(h.listener.received().size(), 2);
        QCOMPARE(h.logsStartingWith("SRT | Gruppe " + shortId(a->groupId()) + " → ").size(), 1);
    }

    // Each group with links soon holds a socket: strangers must not be able
    // to take all of the process's descriptors, and a sender beyond the
    // limit is told no instead of being accepted and then starved.
    void linkedGroupsStayWithinTheSocketBudget()
    {
        const DescriptorLimit tight(64); // a budget of 16 linked groups
        if (!tight.applied())
            QSKIP("no per-process descriptor limit to lower here");

        EngineHarness h;
        QVERIFY(h.start());
        std::vector<std::unique_ptr<SrtlaSender>> senders;
        for (int i = 0; i < 16; ++i) {
            senders.push_back(h.connectedSender(1));
            QVERIFY(senders.back());
        }
        auto late = h.sender();
        QVERIFY(late->addLink(linkB) == 0);
        QVERIFY(late->registerGroup(SrtlaSender::randomKey(), 0)); // a REG1 is always answered
        QCOMPARE(late->sendRegister2(0, late->groupId()), Answer::RegisterError);

        // A group that goes frees its place.
        const QByteArray key = senders.front()->groupId().left(128);
        QVERIFY(late->registerGroup(key, 0)); // replaces the first sender's group
        QVERIFY(late->registerLink(0));
        QCOMPARE(h.logsStartingWith("REG3").size(), 17);
    }

    void malformedRegistrationsAreIgnored_data()
    {
        QTest::addColumn<QByteArray>("datagram");
        QByteArray reg1 = SrtlaSender::makeRegister1(SrtlaSender::randomKey());
        QTest::newRow("REG1 of 257") << reg1.left(257);
        QTest::newRow("REG1 of 259") << reg1 + '\0';
        QTest::newRow("REG2 of 257") << srtla::makeRegister2(QByteArray(255, '\x01'));
        QTest::newRow("bare REG1 type") << srtla::makeTypeOnly(srtla::typeRegister1);
        QTest::newRow("keepalive from a stranger") << srtla::makeTypeOnly(srtla::typeKeepalive);
    }
    void malformedRegistrationsAreIgnored()
    {
        QFETCH(QByteArray, datagram);
        EngineHarness h;
        QVERIFY(h.start());
        UdpPeer stranger(linkA);
        stranger.sendTo(datagram, h.port);
        QTest::qWait(100);
        QVERIFY(stranger.received().isEmpty());
        QCOMPARE(h.logs().size(), 1); // the start line
    }
};

QTEST_GUILESS_MAIN(TestRegistration)
#include "tst_registration.moc"
