// NAT-PMP where the build has no libnatpmp: PCP and UPnP remain.
#include "natpmp_mapping.h"

namespace portmap {

std::unique_ptr<RouterProtocol> makeNatPmpMapping()
{
    return nullptr;
}

} // namespace portmap
