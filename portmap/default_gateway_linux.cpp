// The kernel's routing tables as /proc shows them: no netlink needed for
// one look-up.
#include "default_gateway.h"

#include <arpa/inet.h>

#include <cstdint>
#include <fstream>
#include <sstream>

namespace portmap {

std::string defaultGatewayIpv4()
{
    // Iface Destination Gateway Flags ..., addresses in hexadecimal, in the
    // machine's byte order.
    std::ifstream table("/proc/net/route");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string iface;
        std::uint32_t destination = 0, gateway = 0;
        unsigned flags = 0;
        fields >> iface >> std::hex >> destination >> gateway >> flags;
        constexpr unsigned routeUp = 0x1, routeGateway = 0x2;
        if (!fields || destination != 0 || gateway == 0 ||
            (flags & (routeUp | routeGateway)) != (routeUp | routeGateway))
            continue;
        in_addr address{};
        address.s_addr = gateway;
        char text[INET_ADDRSTRLEN] = {};
        if (inet_ntop(AF_INET, &address, text, sizeof text))
            return text;
    }
    return {};
}

std::string defaultGatewayIpv6()
{
    // destination prefix-length source prefix-length next-hop metric
    // references use flags device, 32 hexadecimal digits per address.
    std::ifstream table("/proc/net/ipv6_route");
    std::string destination, destinationLength, source, sourceLength, nextHop, metric, references, use, flags,
        device;
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        fields >> destination >> destinationLength >> source >> sourceLength >> nextHop >> metric >>
            references >> use >> flags >> device;
        if (!fields || destinationLength != "00" || nextHop.size() != 32 ||
            nextHop.find_first_not_of('0') == std::string::npos)
            continue;
        in6_addr address{};
        for (int i = 0; i < 16; ++i)
            address.s6_addr[i] =
                static_cast<unsigned char>(std::stoul(nextHop.substr(2 * i, 2), nullptr, 16));
        char text[INET6_ADDRSTRLEN] = {};
        if (!inet_ntop(AF_INET6, &address, text, sizeof text))
            continue;
        // A link-local router (the usual case at home) is reached through
        // the interface of its route.
        const bool linkLocal = address.s6_addr[0] == 0xfe && (address.s6_addr[1] & 0xc0) == 0x80;
        return linkLocal ? std::string(text) + "%" + device : std::string(text);
    }
    return {};
}

} // namespace portmap
