#include "datagram_io.h"

#include <winsock2.h>
#include <ws2tcpip.h>

namespace datagram_io {

namespace {

void takeSender(const sockaddr_storage &from, Slot &slot)
{
    if (from.ss_family == AF_INET6) {
        const auto &v6 = reinterpret_cast<const sockaddr_in6 &>(from);
        slot.setIpv6Sender(&v6.sin6_addr, v6.sin6_scope_id);
        slot.port = ntohs(v6.sin6_port);
        return;
    }
    const auto &v4 = reinterpret_cast<const sockaddr_in &>(from);
    slot.setIpv4Sender(&v4.sin_addr);
    slot.port = ntohs(v4.sin_port);
}

} // namespace

int receive(std::intptr_t socket, Slot *slots, int count)
{
    // Winsock has no batched receive for plain sockets: one recvfrom each,
    // until nothing is waiting. Qt keeps the socket non-blocking.
    int filled = 0;
    while (filled < count) {
        Slot &slot = slots[filled];
        // A dual-stack socket's senders need the room of an IPv6 address.
        sockaddr_storage sender{};
        int senderSize = sizeof sender;
        const int received = ::recvfrom(SOCKET(socket), slot.data, slot.capacity, 0,
                                        reinterpret_cast<sockaddr *>(&sender), &senderSize);
        if (received == SOCKET_ERROR) {
            const int error = WSAGetLastError();
            if (error == WSAEMSGSIZE) {
                // Too large to fit: its true length is not told, only that
                // it is longer than the slot.
                slot.size = slot.capacity + 1;
            } else if (error == WSAEWOULDBLOCK) {
                break;
            } else {
                return filled > 0 ? filled : -1;
            }
        } else {
            slot.size = received;
        }
        takeSender(sender, slot);
        ++filled;
    }
    return filled;
}

bool send(std::intptr_t socket, const char *data, int size)
{
    return ::send(SOCKET(socket), data, size, 0) == size;
}

} // namespace datagram_io
