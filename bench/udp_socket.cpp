#include "udp_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace bench {

namespace {

sockaddr_in loopback(uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

} // namespace

int openUdp(uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const sockaddr_in address = loopback(port);
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void closeUdp(int fd)
{
    if (fd >= 0)
        ::close(fd);
}

uint16_t localPort(int fd)
{
    sockaddr_in address{};
    socklen_t size = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size) != 0)
        return 0;
    return ntohs(address.sin_port);
}

bool connectUdp(int fd, uint16_t port)
{
    const sockaddr_in address = loopback(port);
    return ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
}

int requestReceiveBuffer(int fd, int bytes)
{
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    int granted = 0;
    socklen_t size = sizeof granted;
    ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &size);
    return granted;
}

void setReceiveTimeout(int fd, int milliseconds)
{
    timeval timeout{};
    timeout.tv_sec = milliseconds / 1000;
    timeout.tv_usec = (milliseconds % 1000) * 1000;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

int64_t socketDrops(uint16_t port)
{
    std::ifstream table("/proc/net/udp");
    std::string line;
    std::getline(table, line); // column names
    while (std::getline(table, line)) {
        // "sl local rem st tx:rx tr:when retr uid timeout inode ref pointer drops"
        std::istringstream fields(line);
        std::string slot, local, field;
        fields >> slot >> local;
        const auto colon = local.find(':');
        if (colon == std::string::npos || std::stoul(local.substr(colon + 1), nullptr, 16) != port)
            continue;
        std::string last;
        while (fields >> field)
            last = field;
        return std::stoll(last);
    }
    return -1;
}

int openRelaySockets(uint16_t listenerPort, int &input, int &output)
{
    input = openUdp();
    output = openUdp();
    if (input < 0 || output < 0 || !connectUdp(output, listenerPort)) {
        closeRelaySockets(input, output);
        return -1;
    }
    return requestReceiveBuffer(input, relayReceiveBufferBytes);
}

void closeRelaySockets(int &input, int &output)
{
    closeUdp(input);
    closeUdp(output);
    input = output = -1;
}

} // namespace bench
