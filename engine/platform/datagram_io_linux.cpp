#include "datagram_io.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>

namespace datagram_io {

namespace {

constexpr int maxBatch = 64;

void takeSender(const sockaddr_in6 &from, Slot &slot)
{
    if (from.sin6_family == AF_INET6) {
        slot.setIpv6Sender(&from.sin6_addr, from.sin6_scope_id);
        slot.port = ntohs(from.sin6_port);
        return;
    }
    const auto &v4 = reinterpret_cast<const sockaddr_in &>(from);
    slot.setIpv4Sender(&v4.sin_addr);
    slot.port = ntohs(v4.sin_port);
}

} // namespace

int receive(std::intptr_t socket, Slot *slots, int count)
{
    if (count > maxBatch)
        count = maxBatch;
    // Only the headers in use are set up: this runs on every wake-up, mostly
    // for a single datagram.
    mmsghdr messages[maxBatch];
    iovec vectors[maxBatch];
    // Room for either family's address.
    sockaddr_in6 senders[maxBatch];
    for (int i = 0; i < count; ++i) {
        vectors[i] = {slots[i].data, size_t(slots[i].capacity)};
        msghdr &header = messages[i].msg_hdr;
        header.msg_name = &senders[i];
        header.msg_namelen = sizeof senders[i];
        header.msg_iov = &vectors[i];
        header.msg_iovlen = 1;
        header.msg_control = nullptr;
        header.msg_controllen = 0;
        header.msg_flags = 0;
        messages[i].msg_len = 0;
    }
    // MSG_TRUNC: each length is the datagram's own, even where it did not fit.
    int received;
    do {
        received = ::recvmmsg(int(socket), messages, unsigned(count), MSG_DONTWAIT | MSG_TRUNC, nullptr);
    } while (received < 0 && errno == EINTR);
    if (received < 0)
        return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
    for (int i = 0; i < received; ++i) {
        slots[i].size = int(messages[i].msg_len);
        takeSender(senders[i], slots[i]);
    }
    return received;
}

bool send(std::intptr_t socket, const char *data, int size)
{
    ssize_t sent;
    do {
        sent = ::send(int(socket), data, size_t(size), MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent == size;
}

} // namespace datagram_io
