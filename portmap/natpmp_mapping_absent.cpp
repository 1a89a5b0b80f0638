// NAT-PMP where the build has no libnatpmp: PCP and UPnP remain.
#include "natpmp_mapping.h"

namespace portmap {

struct NatPmpMapping::Session
{
};

NatPmpMapping::NatPmpMapping() = default;
NatPmpMapping::~NatPmpMapping() = default;

MappingAttempt NatPmpMapping::map(quint16, quint32)
{
    return MappingAttempt::noAnswer();
}

void NatPmpMapping::remove() {}

bool NatPmpMapping::active() const
{
    return false;
}

} // namespace portmap
