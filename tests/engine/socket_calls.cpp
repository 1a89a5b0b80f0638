/*
 * Defines the C library's receive and poll functions inside this program, so that calls land here
 * first, are passed on to the real function and are noted in one global counter object. A test
 * looks up a descriptor by its port and hands it to watch, which has to run on the thread whose
 * calls are to be counted. Each poll on that thread opens a new wake-up, and the reads that follow
 * are grouped under it to find the most reads and failures in a single one.
 */
#include "socket_calls.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>

SocketCalls socketCalls;

void SocketCalls::watch(int fd)
{
    // Cleared first and set last, so that a read checking it in between finds no match while the
    // thread and the counters are being rewritten.
    watched = -1;
    thread = pthread_self();
    wakeUps = 0;
    // Differs from the wake-up count of 0, so the first read opens a group even if no poll came
    // before it.
    wakeUpOfLastRead = -1;
    wakeUpsWithReads = 0;
    readsTotal = 0;
    peeks = 0;
    readsNow = failuresNow = mostReads = mostFailures = 0;
    watched = fd;
}

void SocketCalls::noteWakeUp(const pollfd *fds, nfds_t count)
{
    if (!pthread_equal(pthread_self(), thread))
        return;
    // Raised before the poll is made, so this counts poll calls, including those that time out.
    ++wakeUps;
    polled.clear();
    for (nfds_t i = 0; i < count; ++i)
        polled.push_back(fds[i].fd);
}

void SocketCalls::noteRead(int fd, long result, int error, int flags)
{
    if (fd != watched.load() || !pthread_equal(pthread_self(), thread))
        return;
    if (flags & MSG_PEEK)
        ++peeks;
    // The first read since the latest poll starts a new group. A poll followed by one datagram and
    // one empty read ends with readsNow 2, failuresNow 0 and wakeUpsWithReads up by one.
    if (wakeUpOfLastRead != wakeUps) {
        wakeUpOfLastRead = wakeUps;
        ++wakeUpsWithReads;
        readsNow = 0;
        failuresNow = 0;
    }
    // Counts calls, not datagrams: a recvmmsg that fetches ten is one read, and an empty read
    // counts too.
    ++readsNow;
    ++readsTotal;
    // Empty is no failure: that read is how a drain ends.
    if (result < 0 && error != EAGAIN && error != EWOULDBLOCK)
        ++failuresNow;
    // Updated at every read, since nothing marks the last read of a wake-up.
    mostReads = std::max(mostReads, readsNow);
    mostFailures = std::max(mostFailures, failuresNow);
}

namespace {

template <typename Function> Function next(const char *name)
{
    // RTLD_NEXT searches after this program, which finds the C library's function. An ordinary
    // lookup would find the one defined here, and it would call itself.
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// This process's UDP sockets connected to 127.0.0.1:peerPort, or with
// peerPort 0 those bound to localPort, of either family, and connected to
// nothing.
std::vector<int> findUdpSockets(quint16 localPort, quint16 peerPort)
{
    std::vector<int> found;
    DIR *fds = opendir("/proc/self/fd");
    if (!fds)
        return found;
    while (dirent *entry = readdir(fds)) {
        // The entries "." and ".." turn into 0 and are dropped with the standard streams; the
        // directory's own descriptor drops out because it is no socket.
        const int fd = atoi(entry->d_name);
        int type = 0;
        socklen_t typeSize = sizeof type;
        if (fd <= 2 || getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeSize) != 0 || type != SOCK_DGRAM)
            continue;
        // Room for either family; sin6_port lies where sockaddr_in keeps its port.
        sockaddr_in6 local{};
        socklen_t localSize = sizeof local;
        sockaddr_in peer{};
        socklen_t peerSize = sizeof peer;
        // Fails for an unconnected socket, which is how the two searches are told apart. A longer
        // IPv6 peer address is cut to fit, but its family can still be read.
        const bool connected = getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &peerSize) == 0;
        if (peerPort != 0 && connected && peer.sin_family == AF_INET && ntohs(peer.sin_port) == peerPort
            && ntohl(peer.sin_addr.s_addr) == INADDR_LOOPBACK)
            found.push_back(fd);
        else if (peerPort == 0 && !connected
                 && getsockname(fd, reinterpret_cast<sockaddr *>(&local), &localSize) == 0
                 && (local.sin6_family == AF_INET || local.sin6_family == AF_INET6)
                 && ntohs(local.sin6_port) == localPort)
            found.push_back(fd);
    }
    closedir(fds);
    return found;
}

} // namespace

std::vector<int> connectedUdpSockets(quint16 port)
{
    return findUdpSockets(0, port);
}

int connectedUdpSocket(quint16 port)
{
    const std::vector<int> found = findUdpSockets(0, port);
    return found.empty() ? -1 : found.front();
}

int boundUdpSocket(quint16 port)
{
    const std::vector<int> found = findUdpSockets(port, 0);
    return found.empty() ? -1 : found.front();
}

extern "C" {

ssize_t recvmsg(int fd, msghdr *message, int flags)
{
    // Looked up once, at the first call, and kept for the later ones.
    static const auto real = next<ssize_t (*)(int, msghdr *, int)>("recvmsg");
    const ssize_t result = real(fd, message, flags);
    // Saved right after the real call and put back before returning, so that the caller sees the
    // errno of its own read, such as EAGAIN, whatever the noting does.
    const int error = errno;
    // The error queue is read apart from the socket's datagrams.
    if (!(flags & MSG_ERRQUEUE))
        socketCalls.noteRead(fd, result, error, flags);
    errno = error;
    return result;
}

ssize_t recvfrom(int fd, void *buffer, size_t size, int flags, sockaddr *from, socklen_t *fromSize)
{
    static const auto real = next<ssize_t (*)(int, void *, size_t, int, sockaddr *, socklen_t *)>("recvfrom");
    const ssize_t result = real(fd, buffer, size, flags, from, fromSize);
    const int error = errno;
    socketCalls.noteRead(fd, result, error, flags);
    errno = error;
    return result;
}

ssize_t recv(int fd, void *buffer, size_t size, int flags)
{
    static const auto real = next<ssize_t (*)(int, void *, size_t, int)>("recv");
    const ssize_t result = real(fd, buffer, size, flags);
    const int error = errno;
    socketCalls.noteRead(fd, result, error, flags);
    errno = error;
    return result;
}

int recvmmsg(int fd, mmsghdr *messages, unsigned int count, int flags, timespec *timeout)
{
    static const auto real = next<int (*)(int, mmsghdr *, unsigned int, int, timespec *)>("recvmmsg");
    const int result = real(fd, messages, count, flags, timeout);
    const int error = errno;
    socketCalls.noteRead(fd, result, error, flags);
    errno = error;
    return result;
}

int poll(pollfd *fds, nfds_t count, int timeout)
{
    static const auto real = next<int (*)(pollfd *, nfds_t, int)>("poll");
    // Noted before the real call, which comes last and so leaves its errno untouched.
    socketCalls.noteWakeUp(fds, count);
    return real(fds, count, timeout);
}

int ppoll(pollfd *fds, nfds_t count, const timespec *timeout, const sigset_t *mask)
{
    static const auto real = next<int (*)(pollfd *, nfds_t, const timespec *, const sigset_t *)>("ppoll");
    socketCalls.noteWakeUp(fds, count);
    return real(fds, count, timeout, mask);
}

} // extern "C"
