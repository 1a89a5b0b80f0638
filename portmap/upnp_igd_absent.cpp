// UPnP where the build has no miniupnpc: NAT-PMP and PCP remain.
#include "upnp_igd.h"

namespace portmap {

std::unique_ptr<RouterProtocol> makeUpnpPortMapping()
{
    return nullptr;
}

std::unique_ptr<RouterProtocol> makeUpnpPinhole()
{
    return nullptr;
}

} // namespace portmap
