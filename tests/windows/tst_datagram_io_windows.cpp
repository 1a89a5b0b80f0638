// The engine's native datagram reads and writes on Windows sockets, against
// real UDP peers on loopback.

#include "datagram_io.h"
#include "windows_check.h"

#include <ws2tcpip.h>

#include <cstring>
#include <string>
#include <vector>

using namespace windows_check;

namespace {

// Backing storage and the slot array that receive fills. Each slot points into the string of the
// same index, so the object must not be copied: the copy's slots would still point into the first
// object's buffers. Resizing a string could move its bytes in the same way.
struct Slots
{
    explicit Slots(int count, int capacity) : buffers(size_t(count), std::string(size_t(capacity), '\0')), slots(size_t(count))
    {
        for (size_t i = 0; i < slots.size(); ++i) {
            slots[i].data = buffers[i].data();
            slots[i].capacity = capacity;
        }
    }
    std::vector<std::string> buffers;
    std::vector<datagram_io::Slot> slots;
};

// Reads until `wanted` datagrams came or the time is up; the peer's datagrams
// may still be on their way when the first read runs.
std::vector<std::string> readAll(SOCKET receiver, size_t wanted, int batch, std::vector<int> *batches = nullptr)
{
    std::vector<std::string> got;
    eventually([&] {
        // Fresh slots on every pass, 64 bytes each, so nothing is left over from an earlier read;
        // the payloads are copied to got before the slots go.
        Slots room(batch, 64);
        const int n = datagram_io::receive(std::intptr_t(receiver), room.slots.data(), batch);
        // A result of 0 or -1 adds nothing and the loop tries again; after the time limit got may
        // hold fewer than wanted, so the caller has to check its size.
        if (n > 0 && batches)
            batches->push_back(n);
        for (int i = 0; i < n; ++i)
            got.emplace_back(room.slots[size_t(i)].data, size_t(room.slots[size_t(i)].size));
        return got.size() >= wanted;
    }, 10000);
    return got;
}

// 0 means nothing is waiting and must stay distinct from -1, the result of a failed read.
void emptySocket()
{
    const SOCKET receiver = udpSocket();
    Slots room(4, 64);
    check(datagram_io::receive(std::intptr_t(receiver), room.slots.data(), 4) == 0, "an empty socket gives 0");
    closesocket(receiver);
}

void batches()
{
    const SOCKET receiver = udpSocket();
    const SOCKET sender = udpSocket();
    for (int i = 0; i < 10; ++i) {
        const std::string text = "datagram " + std::to_string(i);
        sendTo(sender, portOf(receiver), text.data(), int(text.size()));
    }
    std::vector<int> sizes;
    const std::vector<std::string> got = readAll(receiver, 10, 4, &sizes);
    // A wrong count makes inOrder false from the start, so the loop never compares a list that is
    // too short or too long.
    bool inOrder = got.size() == 10;
    for (size_t i = 0; inOrder && i < got.size(); ++i)
        inOrder = got[i] == "datagram " + std::to_string(i);
    check(inOrder, "ten datagrams read in order, in batches of at most four", long(got.size()));
    bool bounded = true;
    for (int n : sizes)
        bounded = bounded && n <= 4;
    // Ten datagrams need at least three reads of four slots, as 4 + 4 + 2; there are more when
    // some arrive late, so the number of reads has only a lower bound.
    check(bounded && sizes.size() >= 3, "no batch larger than its slots", long(sizes.size()));

    // The sender's address and port come with each datagram.
    sendTo(sender, portOf(receiver), "x", 1);
    Slots room(1, 64);
    eventually([&] { return datagram_io::receive(std::intptr_t(receiver), room.slots.data(), 1) == 1; }, 10000);
    const datagram_io::Slot &from = room.slots[0];
    // INADDR_LOOPBACK is 0x7F000001 in host byte order, so ipv4() has to give host order as well.
    check(from.isIpv4() && from.ipv4() == INADDR_LOOPBACK && from.port == portOf(sender),
          "sender address and port", long(from.port));
    Slots after(4, 64);
    check(datagram_io::receive(std::intptr_t(receiver), after.slots.data(), 4) == 0, "drained: 0 again");
    closesocket(sender);
    closesocket(receiver);
}

// A dual-stack socket, as the engine binds where the system has IPv6: an
// IPv4 sender comes as a v4-mapped address, told as IPv4, an IPv6 sender
// with its own address.
void dualStack()
{
    const SOCKET receiver = ::socket(AF_INET6, SOCK_DGRAM, IPPROTO_UDP);
    // Windows sets IPV6_V6ONLY by default, which would keep IPv4 senders out, so it has to be
    // cleared before the bind.
    DWORD v6Only = 0;
    ::setsockopt(receiver, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char *>(&v6Only), sizeof v6Only);
    // Zeroed, this is the address :: with port 0: the system picks a port, which getsockname
    // writes back into the same structure below.
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    if (receiver == INVALID_SOCKET
        || ::bind(receiver, reinterpret_cast<const sockaddr *>(&any), sizeof any) != 0) {
        std::printf("note: no dual-stack socket here (%d): not tried\n", WSAGetLastError());
        closesocket(receiver);
        return;
    }
    // Without this a read with nothing waiting would block, and the retries in readOne would never
    // reach their time limit.
    u_long nonBlocking = 1;
    ioctlsocket(receiver, FIONBIO, &nonBlocking);
    int size = sizeof any;
    getsockname(receiver, reinterpret_cast<sockaddr *>(&any), &size);
    const unsigned short port = ntohs(any.sin6_port);

    const SOCKET sender4 = udpSocket();
    sendTo(sender4, port, "four", 4);
    Slots room(1, 64);
    const auto readOne = [&](Slots &into) {
        const auto fd = std::intptr_t(receiver);
        return eventually([&] { return datagram_io::receive(fd, into.slots.data(), 1) == 1; }, 10000);
    };
    readOne(room);
    check(room.slots[0].size == 4 && room.slots[0].isIpv4() && room.slots[0].ipv4() == INADDR_LOOPBACK
              && room.slots[0].port == portOf(sender4),
          "an IPv4 sender on a dual-stack socket is told as IPv4", long(room.slots[0].port));
    closesocket(sender4);

    const SOCKET sender6 = ::socket(AF_INET6, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_addr = in6addr_loopback;
    to.sin6_port = htons(port);
    if (::sendto(sender6, "six", 3, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to) != 3) {
        std::printf("note: nothing sent over ::1 (%d): IPv6 sender not tried\n", WSAGetLastError());
    } else {
        sockaddr_in6 from{};
        int fromSize = sizeof from;
        // sendto bound the sender implicitly, so its port is known only now; before the send there
        // would be none to compare.
        getsockname(sender6, reinterpret_cast<sockaddr *>(&from), &fromSize);
        Slots six(1, 64);
        readOne(six);
        check(six.slots[0].size == 3 && !six.slots[0].isIpv4()
                  && std::memcmp(six.slots[0].address, &in6addr_loopback, 16) == 0
                  && six.slots[0].port == ntohs(from.sin6_port),
              "an IPv6 sender comes with its address and port", long(six.slots[0].port));
    }
    closesocket(sender6);
    closesocket(receiver);
}

// The long datagram is followed by a short one to show that its remaining 36 bytes are dropped and
// not handed out as the next datagram.
void tooLong()
{
    const SOCKET receiver = udpSocket();
    const SOCKET sender = udpSocket();
    const std::string big(100, 'b');
    sendTo(sender, portOf(receiver), big.data(), int(big.size()));
    sendTo(sender, portOf(receiver), "after", 5);
    check(readable(receiver, 10000), "the long datagram arrived");
    Slots room(2, 64);
    int n = 0;
    eventually([&] { return (n = datagram_io::receive(std::intptr_t(receiver), room.slots.data(), 2)) == 2; }, 10000);
    // Windows does not tell a too long datagram's true length: it counts as
    // one byte more than its slot (Linux gives the true 100).
    check(n == 2 && room.slots[0].size == 65, "a datagram longer than its slot counts as capacity + 1",
          long(room.slots[0].size));
    check(std::memcmp(room.slots[0].data, big.data(), 64) == 0, "its first 64 bytes are kept");
    check(room.slots[1].size == 5 && std::memcmp(room.slots[1].data, "after", 5) == 0,
          "the next datagram is read whole", long(room.slots[1].size));
    closesocket(sender);
    closesocket(receiver);
}

void readErrors()
{
    // A connected socket whose peer's port is closed: Windows reports the
    // refusal (WSAECONNRESET) on the socket's next read. Wine does not: its
    // reads of such a socket go on reporting nothing waiting.
    const SOCKET gone = udpSocket();
    // Taking the port from a socket that is then closed gives a number that nothing should be
    // listening on.
    const unsigned short closedPort = portOf(gone);
    closesocket(gone);
    const SOCKET link = udpSocket();
    const sockaddr_in to = loopback(closedPort);
    ::connect(link, reinterpret_cast<const sockaddr *>(&to), sizeof to);
    check(datagram_io::send(std::intptr_t(link), "ping", 4), "a datagram sent on the connected socket");
    Slots room(2, 64);
    int result = 0;
    // Any result but 0 ends the wait. Under wine it stays 0, and the wait runs to its full 2000.
    eventually([&] { return (result = datagram_io::receive(std::intptr_t(link), room.slots.data(), 2)) != 0; }, 2000);
    std::printf("note: read after a refused datagram: %s\n",
                result == -1 ? "failed, as on Windows" : "nothing waiting: wine does not report the refusal");
    check(result == -1 || result == 0, "a refused datagram fails at most one read", result);
    // The refusal is reported once: after it the socket reads as empty again, so one refused
    // datagram does not end the reading.
    check(datagram_io::receive(std::intptr_t(link), room.slots.data(), 2) == 0, "the read after it goes on");
    closesocket(link);

    // A socket not bound yet: Windows fails its read (WSAEINVAL); wine
    // reports nothing waiting.
    const SOCKET unbound = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    u_long nonBlocking = 1;
    ioctlsocket(unbound, FIONBIO, &nonBlocking);
    // The result is printed and not checked, since it differs between Windows and wine.
    result = datagram_io::receive(std::intptr_t(unbound), room.slots.data(), 2);
    std::printf("note: read of an unbound socket: %s\n", result == -1 ? "failed, as on Windows" : "nothing, under wine");
    closesocket(unbound);
    // A handle already closed (WSAENOTSOCK).
    const SOCKET closed = udpSocket();
    closesocket(closed);
    // The error must come back as -1, not as the 0 of an empty socket, so that a caller can tell a
    // dead handle from a quiet one.
    check(datagram_io::receive(std::intptr_t(closed), room.slots.data(), 2) == -1, "a closed handle gives -1",
          WSAGetLastError());
    check(!datagram_io::send(std::intptr_t(closed), "x", 1), "and cannot send");
}

} // namespace

int main()
{
    // Winsock has to be started before the first socket call, and the tests close their sockets
    // before WSACleanup ends it. A failed start returns 2 without running a test.
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0)
        return 2;
    emptySocket();
    batches();
    dualStack();
    tooLong();
    readErrors();
    WSACleanup();
    return finish("datagram_io");
}
