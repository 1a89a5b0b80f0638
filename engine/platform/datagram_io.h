#pragma once

#include <cstdint>

// Datagram reads and writes on a socket's native handle, cheaper than
// Qt's per-datagram path: the receive path runs on OBS's user-interface
// thread. Free of Qt, so the Windows file can be linked in a cross build.
namespace datagram_io {

// One datagram slot: the caller provides the buffer, a read fills the rest.
struct Slot
{
    char *data = nullptr;
    int capacity = 0;
    // The datagram's true length; more than `capacity` when it did not fit
    // (then `data` holds its first `capacity` bytes).
    int size = 0;
    // IPv4 sender, in host byte order.
    std::uint32_t address = 0;
    std::uint16_t port = 0;
};

// Reads up to `count` waiting datagrams from a bound IPv4 UDP socket
// without blocking. Returns how many slots were filled; 0 when nothing is
// waiting; -1 when the read failed: an error report of the socket was
// consumed, and the caller ends its drain there, since a socket may keep
// reporting errors. An error after some datagrams ends the batch with them.
int receive(std::intptr_t socket, Slot *slots, int count);

// Sends one datagram on a connected UDP socket; false when it was not sent.
bool send(std::intptr_t socket, const char *data, int size);

} // namespace datagram_io
