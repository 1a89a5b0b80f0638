#include "datagram_io.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>

namespace datagram_io {

namespace {

constexpr int maxBatch = 64;

} // namespace

int receive(std::intptr_t socket, Slot *slots, int count)
{
    if (count > maxBatch)
        count = maxBatch;
    // Only the headers in use are set up: this runs on every wake-up, mostly
    // for a single datagram.
    mmsghdr messages[maxBatch];
    iovec vectors[maxBatch];
    sockaddr_in senders[maxBatch];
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
        slots[i].address = ntohl(senders[i].sin_addr.s_addr);
        slots[i].port = ntohs(senders[i].sin_port);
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
