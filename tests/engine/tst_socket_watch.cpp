// How the engine's thread learns of datagrams: the SRTLA socket and the
// groups' sockets towards the listener are read without Qt's peek and
// without a second read to watch them again, and the groups' sockets are
// not among what Qt's event loop polls on each wake-up, however many groups
// there are. Counted where the calls happen (socket_calls.h).

#include "engine_harness.h"
#include "socket_calls.h"

#include <QTest>

#include <algorithm>

class TestSocketWatch : public QObject
{
    Q_OBJECT

private slots:
    void aDatagramCostsOneReadAndNoPeek_data()
    {
        QTest::addColumn<bool>("fromListener");
        QTest::newRow("SRTLA socket, from a sender's link") << false;
        QTest::newRow("group socket, from the listener") << true;
    }

    void aDatagramCostsOneReadAndNoPeek()
    {
        QFETCH(bool, fromListener);
        EngineHarness h;
        QVERIFY(h.start());
        auto sender = h.connectedSender(1);
        QVERIFY(sender);
        // The first SRT datagram opens the group's socket.
        sender->send(0, srtData(1));
        QVERIFY(SrtlaSender::waitFor([&] { return h.listener.received().size() == 1; }, 2000));
        const quint16 groupPort = h.listener.received().first().port;
        const int fd = fromListener ? connectedUdpSocket(h.listener.port()) : boundUdpSocket(h.port);
        QVERIFY(fd >= 0);

        socketCalls.watch(fd);
        constexpr int datagrams = 20;
        // One at a time, each through to the far side before the next: each
        // has a wake-up of its own.
        for (int i = 0; i < datagrams; ++i) {
            if (fromListener) {
                const QByteArray nak = srtControl(3, 16 + i);
                h.listener.sendTo(nak, groupPort);
                QVERIFY(SrtlaSender::waitFor([&] { return sender->received(0).contains(nak); }, 2000));
            } else {
                const int before = int(h.listener.received().size());
                sender->send(0, srtData(quint32(2 + i)));
                QVERIFY(SrtlaSender::waitFor([&] { return h.listener.received().size() == before + 1; }, 2000));
            }
        }
        socketCalls.watched = -1;
        qInfo("%d datagrams: %ld reads in %ld wake-ups with reads, %ld peeks", datagrams, socketCalls.readsTotal,
              socketCalls.wakeUpsWithReads, socketCalls.peeks);
        QCOMPARE(socketCalls.peeks, 0L);
        QCOMPARE(socketCalls.readsTotal, long(datagrams));
    }

    void qtPollsNoGroupSocket()
    {
        EngineHarness h;
        QVERIFY(h.start());
        constexpr int groups = 30;
        std::vector<std::unique_ptr<SrtlaSender>> senders;
        for (int i = 0; i < groups; ++i) {
            senders.push_back(h.connectedSender(1));
            QVERIFY(senders.back());
            senders.back()->send(0, srtData(quint32(i)));
        }
        QVERIFY(SrtlaSender::waitFor([&] { return h.listener.received().size() == groups; }, 5000));
        const std::vector<int> groupSockets = connectedUdpSockets(h.listener.port());
        QCOMPARE(int(groupSockets.size()), groups);
        const int srtlaSocket = boundUdpSocket(h.port);
        QVERIFY(srtlaSocket >= 0);

        // What the event loop polls once every group socket has been used.
        socketCalls.watch(-1);
        QTest::qWait(50);
        const std::vector<int> polled = socketCalls.polled;
        QVERIFY(!polled.empty());
        for (const int fd : groupSockets)
            QVERIFY2(std::count(polled.cbegin(), polled.cend(), fd) == 0, "Qt polls a group's socket");
        QCOMPARE(int(std::count(polled.cbegin(), polled.cend(), srtlaSocket)), 1);

        // And every group still hears its listener: an SRT ACK to each
        // group's port reaches that group's sender.
        const QByteArray ack = srtControl(2);
        for (const UdpPeer::Datagram &datagram : h.listener.received())
            h.listener.sendTo(ack, datagram.port);
        QVERIFY(SrtlaSender::waitFor(
            [&] {
                return std::all_of(senders.cbegin(), senders.cend(),
                                   [&](const std::unique_ptr<SrtlaSender> &s) { return s->received(0).contains(ack); });
            },
            5000));
    }
};

QTEST_GUILESS_MAIN(TestSocketWatch)
#include "tst_socket_watch.moc"
