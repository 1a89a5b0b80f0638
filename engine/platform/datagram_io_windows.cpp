#include "datagram_io.h"

#include <winsock2.h>

namespace datagram_io {

int receive(std::intptr_t socket, Slot *slots, int count)
{
    // Winsock has no batched receive for plain sockets: one recvfrom each,
    // until nothing is waiting. Qt keeps the socket non-blocking.
    int filled = 0;
    while (filled < count) {
        Slot &slot = slots[filled];
        sockaddr_in sender{};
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
        slot.address = ntohl(sender.sin_addr.s_addr);
        slot.port = ntohs(sender.sin_port);
        ++filled;
    }
    return filled;
}

bool send(std::intptr_t socket, const char *data, int size)
{
    return ::send(SOCKET(socket), data, size, 0) == size;
}

} // namespace datagram_io
