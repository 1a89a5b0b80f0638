#pragma once

#include "router_protocol.h"

#include <memory>

namespace portmap {

// The router as a UPnP Internet Gateway Device (IGD v1 or v2, miniupnpc):
// a port mapping over IPv4 and, on IGD v2, a pinhole over IPv6. Discovery
// is one second of SSDP; every request after it goes first to a quick
// look whether the router's HTTP port answers at all, so that a router
// that went silent costs no more than the budget. Null where the build
// has no miniupnpc.
std::unique_ptr<RouterProtocol> makeUpnpPortMapping();
std::unique_ptr<RouterProtocol> makeUpnpPinhole();

} // namespace portmap
