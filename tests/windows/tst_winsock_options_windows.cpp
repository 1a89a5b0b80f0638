// The engine's WinSock settings, on real UDP sockets on loopback: the SRTLA
// socket's exclusive port, its reads after answering a link that vanished,
// and its receive buffer.

#include "datagram_io.h"
#include "windows_check.h"
#include "winsock_options_windows.h"

#include <cstring>

using namespace windows_check;

namespace {

bool setFlag(SOCKET s, int option, BOOL on)
{
    return ::setsockopt(s, SOL_SOCKET, option, reinterpret_cast<const char *>(&on), sizeof on) == 0;
}

bool bindLoopback(SOCKET s, unsigned short port)
{
    const sockaddr_in local = loopback(port);
    return ::bind(s, reinterpret_cast<const sockaddr *>(&local), sizeof local) == 0;
}

// What Qt does for a bind mode on Windows, in its order: SO_REUSEADDR for
// ReuseAddressHint, then SO_EXCLUSIVEADDRUSE for DontShareAddress. Returns
// whether each setsockopt was taken.
struct BindOutcome
{
    bool reuseTaken = true;
    bool exclusiveTaken = true;
    bool bound = false;
    int error = 0;
};

BindOutcome bindLikeQt(SOCKET s, unsigned short port, bool reuseAddressHint, bool dontShareAddress)
{
    BindOutcome outcome;
    if (reuseAddressHint)
        outcome.reuseTaken = setFlag(s, SO_REUSEADDR, TRUE);
    if (dontShareAddress)
        outcome.exclusiveTaken = setFlag(s, SO_EXCLUSIVEADDRUSE, TRUE);
    outcome.bound = bindLoopback(s, port);
    outcome.error = outcome.bound ? 0 : WSAGetLastError();
    return outcome;
}

void exclusivePort()
{
    // The engine binds with DontShareAddress: SO_EXCLUSIVEADDRUSE alone.
    const SOCKET first = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    const BindOutcome held = bindLikeQt(first, 0, false, true);
    check(held.exclusiveTaken && held.bound, "the receiver binds its port exclusively", held.error);
    const unsigned short port = portOf(first);

    const SOCKET plain = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    const BindOutcome second = bindLikeQt(plain, port, false, false);
    check(!second.bound, "a second receiver on the same port fails", second.error);

    // The forcible way SO_EXCLUSIVEADDRUSE exists against.
    const SOCKET forcing = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    const BindOutcome forced = bindLikeQt(forcing, port, true, false);
    check(!forced.bound, "a second receiver with SO_REUSEADDR fails too", forced.error);
    closesocket(forcing);
    closesocket(plain);
    closesocket(first);

    // DontShareAddress with ReuseAddressHint asks for both, which Windows
    // refuses (WSAEINVAL on SO_EXCLUSIVEADDRUSE, and wine does the same): the
    // port is then bound shared, and a forcing second receiver gets in. The
    // engine must not ask for both.
    const SOCKET both = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    const BindOutcome mixed = bindLikeQt(both, 0, true, true);
    const SOCKET intruder = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    const BindOutcome intruded = bindLikeQt(intruder, portOf(both), true, false);
    check(mixed.bound && !mixed.exclusiveTaken && intruded.bound,
          "both hints: SO_EXCLUSIVEADDRUSE refused, and the port is shared", intruded.error);
    closesocket(intruder);
    closesocket(both);
}

// The SRTLA socket answers a link whose port has closed meanwhile; a live
// link's datagram follows. With the reports off, every read gives datagrams.
struct VanishedLink
{
    int firstRead = 0;
    int secondRead = 0;
    int firstError = 0;
    bool aliveRead = false;
};

VanishedLink answerVanishedLink(bool reportsOn, bool *settingTaken)
{
    VanishedLink seen;
    const SOCKET srtla = udpSocket();
    // What the engine does right after bind; a refused setting is ignored
    // there too.
    *settingTaken = winsock_options::reportPortUnreachable(std::uintptr_t(srtla), reportsOn);
    const bool ttlTaken = winsock_options::reportTtlExpired(std::uintptr_t(srtla), false);
    if (!reportsOn)
        std::printf("note: SIO_UDP_NETRESET %s (error %d)\n", ttlTaken ? "taken" : "refused, as by wine",
                    ttlTaken ? 0 : WSAGetLastError());
    const SOCKET vanishing = udpSocket();
    const unsigned short vanishedPort = portOf(vanishing);
    closesocket(vanishing);
    sendTo(srtla, vanishedPort, "answer", 6);

    const SOCKET live = udpSocket();
    sendTo(live, portOf(srtla), "alive", 5);
    readable(srtla, 10000);

    char buffer[64];
    datagram_io::Slot slot;
    slot.data = buffer;
    slot.capacity = sizeof buffer;
    eventually([&] {
        const int n = datagram_io::receive(std::intptr_t(srtla), &slot, 1);
        if (n == -1 && seen.firstRead == 0) {
            seen.firstRead = -1;
            seen.firstError = WSAGetLastError();
        } else if (n == 1) {
            if (seen.firstRead == 0)
                seen.firstRead = 1;
            else
                seen.secondRead = 1;
            seen.aliveRead = slot.size == 5 && std::memcmp(buffer, "alive", 5) == 0;
        }
        return seen.aliveRead;
    }, 10000);
    closesocket(live);
    closesocket(srtla);
    return seen;
}

void vanishedLink()
{
    bool taken = false;
    const VanishedLink off = answerVanishedLink(false, &taken);
    check(taken, "SIO_UDP_CONNRESET off is taken");
    check(off.firstRead == 1 && off.aliveRead, "reports off: the next read gives the live link's datagram",
          off.firstRead);

    const VanishedLink on = answerVanishedLink(true, &taken);
    check(taken, "SIO_UDP_CONNRESET on is taken");
    check(on.aliveRead, "reports on: the live link's datagram is still read");
    // Windows fails the first read with WSAECONNRESET (10054), and
    // datagram_io::receive gives -1. Wine's unconnected UDP sockets never see
    // the ICMP report, so there the first read gives the datagram at once.
    std::printf("note: reports on, first read %s (error %d)\n",
                on.firstRead == -1 ? "failed as on Windows" : "gave the datagram: wine does not reproduce it",
                on.firstError);
    check(on.firstRead == 1 || (on.firstRead == -1 && on.firstError == WSAECONNRESET),
          "reports on: either the Windows failure or none");
}

void receiveBuffer()
{
    const SOCKET srtla = udpSocket();
    const int wanted = 8 * 1024 * 1024;
    ::setsockopt(srtla, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char *>(&wanted), sizeof wanted);
    int granted = 0;
    int size = sizeof granted;
    ::getsockopt(srtla, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char *>(&granted), &size);
    check(granted >= wanted, "8 MiB of receive buffer are granted", granted);
    closesocket(srtla);
}

} // namespace

int main()
{
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0)
        return 2;
    exclusivePort();
    vanishedLink();
    receiveBuffer();
    WSACleanup();
    return finish("winsock_options");
}
