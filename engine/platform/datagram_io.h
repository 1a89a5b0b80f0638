#pragma once

#include <cstdint>
#include <cstring>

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
    // The sender as an IPv6 address in network byte order; an IPv4 sender,
    // on a socket of either family, as a v4-mapped one (::ffff:a.b.c.d), so
    // that one comparison tells senders apart.
    std::uint8_t address[16] = {};
    // The interface of a link-local IPv6 sender; 0 for all others.
    std::uint32_t scopeId = 0;
    std::uint16_t port = 0;

    bool isIpv4() const
    {
        static constexpr std::uint8_t mappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        return std::memcmp(address, mappedPrefix, sizeof mappedPrefix) == 0;
    }
    // From a socket address's bytes, in network byte order as it holds them.
    void setIpv4Sender(const void *ipv4)
    {
        std::memset(address, 0, 10);
        address[10] = 0xff;
        address[11] = 0xff;
        std::memcpy(address + 12, ipv4, 4);
        scopeId = 0;
    }
    void setIpv6Sender(const void *ipv6, std::uint32_t scope)
    {
        std::memcpy(address, ipv6, sizeof address);
        scopeId = scope;
    }
    // The IPv4 sender in host byte order; meaningful when isIpv4().
    std::uint32_t ipv4() const
    {
        return std::uint32_t(address[12]) << 24 | std::uint32_t(address[13]) << 16
               | std::uint32_t(address[14]) << 8 | std::uint32_t(address[15]);
    }
};

// Reads up to `count` waiting datagrams from a bound UDP socket of either
// family (dual-stack included) without blocking. Returns how many slots
// were filled; 0 when nothing is waiting; -1 when the read failed: an
// error report of the socket was consumed, and the caller ends its drain
// there, since a socket may keep reporting errors. An error after some datagrams ends the batch with them.
int receive(std::intptr_t socket, Slot *slots, int count);

// Sends one datagram on a connected UDP socket; false when it was not sent.
bool send(std::intptr_t socket, const char *data, int size);

} // namespace datagram_io
