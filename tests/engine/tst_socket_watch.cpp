// How the engine's thread learns of datagrams: the SRTLA socket and the
// groups' sockets towards the listener are read without Qt's peek and
// without a second read to watch them again, and the groups' sockets are
// not among what Qt's event loop polls on each wake-up, however many groups
// there are. Counted where the calls happen (socket_calls.h). And how a
// reader holds the SRTLA socket's next report back so that a stream's
// datagrams are read a few at a time, without losing one.

#include "engine_harness.h"
#include "socket_calls.h"

#include <QElapsedTimer>
#include <QTest>
#include <QUdpSocket>

#include <algorithm>
#include <sys/socket.h>

namespace {

// A bound socket under the watch with a notification of its own, and a
// socket that sends to it; every report is counted and drained, and the
// reader holds the socket back for `holdUs` after each one.
struct HeldSocket
{
    static constexpr quint64 key = 7;

    HeldSocket()
    {
        if (!socket.bind(QHostAddress::LocalHost, 0))
            return;
        bound = watch.watch(socket, key, SocketWatch::Notification::OwnNotifier);
        QObject::connect(&watch, &SocketWatch::ready, &watch, [this](quint64 reported) {
            if (reported != key)
                return;
            ++reports;
            int read = 0;
            while (::recv(int(socket.socketDescriptor()), buffer, sizeof buffer, MSG_DONTWAIT) >= 0)
                ++read;
            readPerReport.append(read);
            received += read;
            if (holdUs >= 0)
                watch.holdBack(key, holdUs);
        });
    }

    void send(int datagrams)
    {
        for (int i = 0; i < datagrams; ++i)
            sender.writeDatagram(QByteArray(100, 'x'), QHostAddress::LocalHost, socket.localPort());
    }

    QUdpSocket socket;
    QUdpSocket sender;
    SocketWatch watch;
    bool bound = false;
    // -1: the reader does not hold the socket again.
    int holdUs = 0;
    int reports = 0;
    int received = 0;
    QList<int> readPerReport;
    char buffer[2048];
};

} // namespace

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
        const quint16 groupPort = h.openGroupSocket(*sender, 0, srtData(1));
        QVERIFY(groupPort != 0);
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

    void aHeldSocketReportsOnceWhenTheHoldEnds()
    {
        HeldSocket h;
        QVERIFY(h.bound);
        h.holdUs = 0;
        h.send(1);
        QVERIFY(SrtlaSender::waitFor([&] { return h.received == 1; }, 2000));

        // Held for 300 ms: what arrives meanwhile waits, and is read in one
        // report when the hold ends. A timer never ends early, so the lower
        // bound holds on a loaded machine as well.
        constexpr qint64 holdMs = 300;
        QElapsedTimer held;
        held.start();
        h.watch.holdBack(HeldSocket::key, holdMs * 1000);
        h.holdUs = -1;
        h.send(5);
        QTest::qWait(100);
        QCOMPARE(h.reports, 1);
        QVERIFY(SrtlaSender::waitFor([&] { return h.received == 6; }, 5000));
        QVERIFY2(held.elapsed() >= holdMs - 1, qPrintable(QString::number(held.elapsed())));
        QCOMPARE(h.reports, 2);
        QCOMPARE(h.readPerReport.last(), 5);

        // Not held again from that report: the next datagram is reported as
        // soon as it arrives, as before any hold.
        h.send(1);
        QVERIFY(SrtlaSender::waitFor([&] { return h.received == 7; }, 2000));
        QCOMPARE(h.reports, 3);
    }

    void aHoldThatFindsNothingLosesNoDatagram()
    {
        HeldSocket h;
        QVERIFY(h.bound);
        // Every report holds the socket for 20 ms, also one that found
        // nothing; then the reader lets go.
        h.holdUs = 20000;
        h.send(1);
        QVERIFY(SrtlaSender::waitFor([&] { return h.received == 1; }, 2000));
        QVERIFY(SrtlaSender::waitFor([&] { return h.readPerReport.size() >= 2; }, 2000));
        QCOMPARE(h.readPerReport.at(1), 0);
        h.holdUs = 0;
        QVERIFY(SrtlaSender::waitFor([&] { return h.readPerReport.size() >= 3; }, 2000));
        const int reports = h.reports;
        QTest::qWait(100);
        QCOMPARE(h.reports, reports); // let go: nothing more to report
        h.send(2);
        QVERIFY(SrtlaSender::waitFor([&] { return h.received == 3; }, 2000));

        // Unwatched while held: no report afterwards, and the socket's own
        // readyRead is Qt's again.
        h.holdUs = 300000;
        h.send(1);
        QVERIFY(SrtlaSender::waitFor([&] { return h.received == 4; }, 2000));
        h.watch.unwatch(h.socket);
        const int before = h.reports;
        QTest::qWait(400);
        QCOMPARE(h.reports, before);
    }

    void qtPollsNoGroupSocket()
    {
        EngineHarness h;
        QVERIFY(h.start());
        constexpr int groups = 30;
        std::vector<std::unique_ptr<SrtlaSender>> senders;
        QList<quint16> groupPorts;
        for (int i = 0; i < groups; ++i) {
            // Each from an address of its own: one address holds 16 groups.
            senders.push_back(h.connectedSenderFrom({QHostAddress(0x7f000a00u + quint32(i))}));
            QVERIFY(senders.back());
            groupPorts.append(h.openGroupSocket(*senders.back(), 0, srtData(quint32(i))));
            QVERIFY(groupPorts.last() != 0);
        }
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
        for (const quint16 groupPort : std::as_const(groupPorts))
            h.listener.sendTo(ack, groupPort);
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
