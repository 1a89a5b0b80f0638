// The routing table through the IP helper API: the default route with the
// lowest metric of each family.
#include "default_gateway.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <string>

namespace portmap {
namespace {

std::string defaultGateway(ADDRESS_FAMILY family)
{
    PMIB_IPFORWARD_TABLE2 table = nullptr;
    if (GetIpForwardTable2(family, &table) != NO_ERROR)
        return {};
    std::string best;
    ULONG bestMetric = ~0UL;
    for (ULONG i = 0; i < table->NumEntries; ++i) {
        const MIB_IPFORWARD_ROW2 &row = table->Table[i];
        if (row.DestinationPrefix.PrefixLength != 0 || row.Metric >= bestMetric)
            continue;
        char text[INET6_ADDRSTRLEN] = {};
        const void *hop = family == AF_INET ? static_cast<const void *>(&row.NextHop.Ipv4.sin_addr)
                                            : static_cast<const void *>(&row.NextHop.Ipv6.sin6_addr);
        if (!inet_ntop(family, hop, text, sizeof text))
            continue;
        std::string address = text;
        if (address == "0.0.0.0" || address == "::")
            continue;
        // A link-local router is reached through the interface of its route.
        if (family == AF_INET6 && IN6_IS_ADDR_LINKLOCAL(&row.NextHop.Ipv6.sin6_addr))
            address += "%" + std::to_string(row.InterfaceIndex);
        best = address;
        bestMetric = row.Metric;
    }
    FreeMibTable(table);
    return best;
}

} // namespace

std::string defaultGatewayIpv4()
{
    return defaultGateway(AF_INET);
}

std::string defaultGatewayIpv6()
{
    return defaultGateway(AF_INET6);
}

} // namespace portmap
