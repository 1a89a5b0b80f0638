#include "socket_tuning.h"

#include <QHostAddress>
#include <QNetworkInterface>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <limits>

#ifdef __linux__
#include <linux/errqueue.h>
#endif

namespace socket_tuning {

bool systemHasIpv6()
{
    // An IPv6 address on any interface that is up, loopback's included. A
    // system with IPv6 switched off has none, though it may still let a
    // dual-stack socket bind.
    const QList<QHostAddress> addresses = QNetworkInterface::allAddresses();
    return std::any_of(addresses.cbegin(), addresses.cend(), [](const QHostAddress &address) {
        return address.protocol() == QAbstractSocket::IPv6Protocol;
    });
}

int requestReceiveBuffer(QAbstractSocket &socket, int bytes)
{
#ifdef SO_RCVBUFFORCE
    // Linux caps SO_RCVBUF at net.core.rmem_max (about 208 KB by default);
    // a privileged process may go beyond it.
    const auto fd = int(socket.socketDescriptor());
    if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
        socket.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, bytes);
#else
    socket.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, bytes);
#endif
    return socket.socketOption(QAbstractSocket::ReceiveBufferSizeSocketOption).toInt();
}

namespace {

// Desktop sessions start OBS with a soft limit of 1024 descriptors, far
// below the hard one. Raised once, towards the hard limit, but to 8192 at
// most: a descriptor numbered beyond FD_SETSIZE (1024) breaks any select()
// in the host process, which only happens once that many are open, and
// 8192 leaves a budget of 2048 groups.
void raiseDescriptorLimit()
{
    constexpr rlim_t wanted = 8192;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= wanted)
        return;
    const rlim_t raised = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
    if (raised <= limit.rlim_cur)
        return;
    limit.rlim_cur = raised;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

} // namespace

int socketBudget()
{
    static const bool raised = (raiseDescriptorLimit(), true);
    Q_UNUSED(raised)
    // A quarter of the descriptors: OBS needs the rest for its files,
    // devices and outputs.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return std::numeric_limits<int>::max();
    return int(std::min<rlim_t>(limit.rlim_cur / 4, rlim_t(std::numeric_limits<int>::max())));
}

QAbstractSocket::BindMode exclusiveBindMode()
{
    // SO_REUSEADDR would let a second UDP socket bind the same port here and
    // quietly take a share of the senders' datagrams.
    return QAbstractSocket::DontShareAddress;
}

void keepErrorReports(QAbstractSocket &socket)
{
#ifdef IP_RECVERR
    // Qt peeks at a socket before it reports it readable, which clears the
    // socket's error; errors queued this way survive until read below.
    const int on = 1;
    const auto fd = int(socket.socketDescriptor());
    if (fd >= 0)
        ::setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on);
#else
    Q_UNUSED(socket)
#endif
}

bool isEmptyRead(QAbstractSocket::SocketError error)
{
    return error == QAbstractSocket::TemporaryError;
}

QStringList takePendingErrors(QAbstractSocket &socket)
{
    QStringList errors;
    const auto fd = int(socket.socketDescriptor());
    if (fd < 0)
        return errors;
#ifdef IP_RECVERR
    // Every queued error must be read: while any is left the socket stays
    // readable, and the event loop would spin on it.
    for (;;) {
        char control[512];
        char data[64];
        iovec io{data, sizeof data};
        msghdr message{};
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        if (::recvmsg(fd, &message, MSG_ERRQUEUE | MSG_DONTWAIT) < 0)
            break;
        for (cmsghdr *c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR) {
                const auto *report = reinterpret_cast<const sock_extended_err *>(CMSG_DATA(c));
                errors.append(qt_error_string(int(report->ee_errno)));
            }
        }
    }
#endif
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error != 0 && errors.isEmpty())
        errors.append(qt_error_string(error));
    return errors;
}

void ignoreUnreachableReports(QAbstractSocket &, KeptReports)
{
    // Here an unconnected UDP socket's receives never fail over ICMP reports,
    // and those of a connected one are wanted (keepErrorReports).
}

} // namespace socket_tuning
