// A group socket that keeps reporting an error: the listener's port is
// closed and datagrams keep going to it, so the kernel fails the socket's
// reads with ECONNREFUSED as fast as the engine reads. Each wake-up of the
// socket must end at the first such report, not read on through its budget.
//
// The reads are counted where they happen (socket_calls.h).

#include "engine_harness.h"

#include "socket_calls.h"

#include <QTest>

#include <atomic>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

class TestErrorDrain : public QObject
{
    Q_OBJECT

private slots:
    void aWakeUpEndsAtTheFirstErrorReport()
    {
        // No EngineHarness: its log spy would keep every error line.
        SrtlaEngine engine;
        const quint16 listenPort = freeUdpPort();
        const quint16 closedPort = freeUdpPort();
        QVERIFY(engine.start(listenPort, QHostAddress::LocalHost, closedPort));
        SrtlaSender sender(QHostAddress::LocalHost, listenPort);
        QVERIFY(sender.addLink(QHostAddress(QStringLiteral("127.0.0.2"))) >= 0);
        QVERIFY(sender.registerGroup(SrtlaSender::randomKey(), 0));
        QVERIFY(sender.registerLink(0));
        // The caller's connection request opens the group's socket towards
        // the port.
        sender.send(0, srtHandshake(srt::HandshakeType::Conclusion));
        int groupSocket = -1;
        QVERIFY(QTest::qWaitFor([&] { return (groupSocket = connectedUdpSocket(closedPort)) >= 0; }, 2000));

        // Datagrams from the group socket's own port to the closed one, from
        // a thread of the test: each comes back as an error report of the
        // socket while the engine reads it.
        const int flooder = dup(groupSocket);
        QVERIFY(flooder >= 0);
        std::atomic<bool> flooding{true};
        std::thread flood([&] {
            const char byte = 0;
            while (flooding.load())
                ::send(flooder, &byte, 1, MSG_DONTWAIT);
        });
        socketCalls.watch(groupSocket);
        // Woken again and again: every wake-up left the notifier armed. How
        // often the reports come is the kernel's matter: here thirty take
        // half a second, a busy machine under the sanitizers has managed
        // fewer than thirty in a minute. Ten re-armings show it as well.
        const bool enough = QTest::qWaitFor([] { return socketCalls.wakeUpsWithReads >= 10; }, 60000);
        socketCalls.watched = -1;
        flooding = false;
        flood.join();
        ::close(flooder);
        qInfo("%ld wake-ups with %ld reads; at most %d reads and %d error reports in one", socketCalls.wakeUpsWithReads,
              socketCalls.readsTotal, socketCalls.mostReads, socketCalls.mostFailures);
        QVERIFY2(enough, "the group socket was not woken often enough");
        // Nothing but error reports arrive here: the one read that re-arms
        // the notifier, failed or empty, is all a wake-up may cost.
        QVERIFY2(socketCalls.mostReads == 1, "a wake-up read on past an error report");
    }
};

QTEST_GUILESS_MAIN(TestErrorDrain)
#include "tst_error_drain.moc"
