#pragma once

// WinSock settings of the engine's sockets, free of Qt so that a test program
// cross-compiled here can link them against ws2_32 alone.

#include <winsock2.h>

#include <mstcpip.h>

#include <cstdint>

// The Windows SDK has these in mstcpip.h; MinGW's headers lack them.
#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif
#ifndef SIO_UDP_NETRESET
#define SIO_UDP_NETRESET _WSAIOW(IOC_VENDOR, 15)
#endif

namespace winsock_options {

inline bool setUdpFlag(std::uintptr_t socket, DWORD code, bool on)
{
    BOOL value = on ? TRUE : FALSE;
    DWORD returned = 0;
    return ::WSAIoctl(SOCKET(socket), code, &value, sizeof value, nullptr, 0, &returned, nullptr, nullptr) == 0;
}

// Whether an ICMP "port unreachable" for a datagram the socket sent fails its
// next receive with WSAECONNRESET. True when the system took the setting.
inline bool reportPortUnreachable(std::uintptr_t socket, bool on)
{
    return setUdpFlag(socket, SIO_UDP_CONNRESET, on);
}

// The same for ICMP "TTL expired" and WSAENETRESET.
inline bool reportTtlExpired(std::uintptr_t socket, bool on)
{
    return setUdpFlag(socket, SIO_UDP_NETRESET, on);
}

} // namespace winsock_options
