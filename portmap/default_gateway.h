#pragma once

// The machine's default routers, as the routing table names them, in
// text form ("" when there is no default route of that family). Where a
// NAT-PMP or PCP server listens. Free of Qt; one file per platform.

#include <string>

namespace portmap {

std::string defaultGatewayIpv4();
std::string defaultGatewayIpv6();

} // namespace portmap
