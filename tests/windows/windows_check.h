#pragma once

// The few helpers the Windows test programs share: they run under wine here,
// with no test framework built for Windows.

#include <winsock2.h>
#include <windows.h>

#include <cstdio>
#include <functional>

namespace windows_check {

inline int failures = 0;

inline void check(bool ok, const char *what, long detail = 0)
{
    std::printf("%s %s (%ld)\n", ok ? "PASS" : "FAIL", what, detail);
    std::fflush(stdout);
    if (!ok)
        ++failures;
}

// Polls until the condition holds or the time is up; no fixed waits.
inline bool eventually(const std::function<bool()> &condition, DWORD timeoutMs)
{
    const ULONGLONG end = GetTickCount64() + timeoutMs;
    while (!condition()) {
        if (GetTickCount64() >= end)
            return false;
        Sleep(5);
    }
    return true;
}

// A bound IPv4 UDP socket on loopback, non-blocking as Qt keeps its own.
inline SOCKET udpSocket(unsigned short port = 0)
{
    const SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    local.sin_port = htons(port);
    if (s == INVALID_SOCKET || ::bind(s, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0)
        return INVALID_SOCKET;
    u_long nonBlocking = 1;
    ioctlsocket(s, FIONBIO, &nonBlocking);
    return s;
}

inline unsigned short portOf(SOCKET s)
{
    sockaddr_in local{};
    int size = sizeof local;
    getsockname(s, reinterpret_cast<sockaddr *>(&local), &size);
    return ntohs(local.sin_port);
}

inline sockaddr_in loopback(unsigned short port)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    return to;
}

inline bool sendTo(SOCKET from, unsigned short port, const char *data, int size)
{
    const sockaddr_in to = loopback(port);
    return ::sendto(from, data, size, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to) == size;
}

// Waits until the socket has something to read (a datagram or an error).
inline bool readable(SOCKET s, long timeoutMs)
{
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    return ::select(0, &set, nullptr, nullptr, &limit) == 1;
}

inline int finish(const char *program)
{
    std::printf("%s: %s, %d failed\n", program, failures ? "FAILED" : "passed", failures);
    return failures ? 1 : 0;
}

} // namespace windows_check
