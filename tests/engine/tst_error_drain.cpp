// A group socket that keeps reporting an error: the listener's port is
// closed and datagrams keep going to it, so the kernel fails the socket's
// reads with ECONNREFUSED as fast as the engine reads. Each wake-up of the
// socket must end at the first such report, not read on through its budget.
//
// The reads are counted where they happen: this program interposes the C
// library's receive and poll calls (the engine's own and Qt's), so the
// engine carries nothing for the test.

#include "engine_harness.h"

#include <QTest>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <dirent.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// Reads of one descriptor on the thread that polls, per wake-up of that
// thread (one poll call to the next).
struct ReadCounter
{
    pthread_t thread{};
    std::atomic<int> watched{-1};
    long wakeUps = 0;
    long wakeUpOfLastRead = -1;
    long wakeUpsWithReads = 0;
    long readsTotal = 0;
    int readsNow = 0;
    int failuresNow = 0;
    int mostReads = 0;
    int mostFailures = 0;

    void noteWakeUp()
    {
        if (pthread_equal(pthread_self(), thread))
            ++wakeUps;
    }

    void noteRead(int fd, ssize_t result, int error)
    {
        if (fd != watched.load() || !pthread_equal(pthread_self(), thread))
            return;
        if (wakeUpOfLastRead != wakeUps) {
            wakeUpOfLastRead = wakeUps;
            ++wakeUpsWithReads;
            readsNow = 0;
            failuresNow = 0;
        }
        ++readsNow;
        ++readsTotal;
        // Empty is no failure: that read is how a drain ends.
        if (result < 0 && error != EAGAIN && error != EWOULDBLOCK)
            ++failuresNow;
        mostReads = std::max(mostReads, readsNow);
        mostFailures = std::max(mostFailures, failuresNow);
    }
};

ReadCounter counter;

template <typename Function> Function next(const char *name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// The descriptor of this process's UDP socket connected to 127.0.0.1:port.
int connectedUdpSocket(quint16 port)
{
    DIR *fds = opendir("/proc/self/fd");
    if (!fds)
        return -1;
    int found = -1;
    while (dirent *entry = readdir(fds)) {
        const int fd = atoi(entry->d_name);
        int type = 0;
        socklen_t typeSize = sizeof type;
        sockaddr_in peer{};
        socklen_t peerSize = sizeof peer;
        if (fd > 2 && getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeSize) == 0 && type == SOCK_DGRAM
            && getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &peerSize) == 0 && peer.sin_family == AF_INET
            && ntohs(peer.sin_port) == port && ntohl(peer.sin_addr.s_addr) == INADDR_LOOPBACK) {
            found = fd;
            break;
        }
    }
    closedir(fds);
    return found;
}

} // namespace

extern "C" {

ssize_t recvmsg(int fd, msghdr *message, int flags)
{
    static const auto real = next<ssize_t (*)(int, msghdr *, int)>("recvmsg");
    const ssize_t result = real(fd, message, flags);
    const int error = errno;
    // The error queue is read apart from the socket's datagrams.
    if (!(flags & MSG_ERRQUEUE))
        counter.noteRead(fd, result, error);
    errno = error;
    return result;
}

int recvmmsg(int fd, mmsghdr *messages, unsigned int count, int flags, timespec *timeout)
{
    static const auto real = next<int (*)(int, mmsghdr *, unsigned int, int, timespec *)>("recvmmsg");
    const int result = real(fd, messages, count, flags, timeout);
    const int error = errno;
    counter.noteRead(fd, result, error);
    errno = error;
    return result;
}

int poll(pollfd *fds, nfds_t count, int timeout)
{
    static const auto real = next<int (*)(pollfd *, nfds_t, int)>("poll");
    counter.noteWakeUp();
    return real(fds, count, timeout);
}

int ppoll(pollfd *fds, nfds_t count, const timespec *timeout, const sigset_t *mask)
{
    static const auto real = next<int (*)(pollfd *, nfds_t, const timespec *, const sigset_t *)>("ppoll");
    counter.noteWakeUp();
    return real(fds, count, timeout, mask);
}

} // extern "C"

class TestErrorDrain : public QObject
{
    Q_OBJECT

private slots:
    void aWakeUpEndsAtTheFirstErrorReport()
    {
        counter.thread = pthread_self();
        // No EngineHarness: its log spy would keep every error line.
        SrtlaEngine engine;
        const quint16 listenPort = freeUdpPort();
        const quint16 closedPort = freeUdpPort();
        QVERIFY(engine.start(listenPort, QHostAddress::LocalHost, closedPort));
        SrtlaSender sender(QHostAddress::LocalHost, listenPort);
        QVERIFY(sender.addLink(QHostAddress(QStringLiteral("127.0.0.2"))) >= 0);
        QVERIFY(sender.registerGroup(SrtlaSender::randomKey(), 0));
        QVERIFY(sender.registerLink(0));
        // The first SRT datagram opens the group's socket towards the port.
        sender.send(0, srtData(1));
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
        counter.watched = groupSocket;
        // Woken again and again: every wake-up left the notifier armed.
        const bool enough = QTest::qWaitFor([] { return counter.wakeUpsWithReads >= 100; }, 20000);
        counter.watched = -1;
        flooding = false;
        flood.join();
        ::close(flooder);
        qInfo("%ld wake-ups with %ld reads; at most %d reads and %d error reports in one", counter.wakeUpsWithReads,
              counter.readsTotal, counter.mostReads, counter.mostFailures);
        QVERIFY2(enough, "the group socket was not woken often enough");
        // Nothing but error reports arrive here: the one read that re-arms
        // the notifier, failed or empty, is all a wake-up may cost.
        QVERIFY2(counter.mostReads == 1, "a wake-up read on past an error report");
    }
};

QTEST_GUILESS_MAIN(TestErrorDrain)
#include "tst_error_drain.moc"
