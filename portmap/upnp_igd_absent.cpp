// UPnP where the build has no miniupnpc: NAT-PMP and PCP remain.
#include "upnp_igd.h"

namespace portmap {

struct UpnpIgd::Device
{
};

UpnpIgd::UpnpIgd() = default;
UpnpIgd::~UpnpIgd() = default;

MappingAttempt UpnpIgd::map(quint16, quint32)
{
    return MappingAttempt::noAnswer();
}

void UpnpIgd::remove() {}

MappingAttempt UpnpIgd::openPinhole(quint16, quint32)
{
    return MappingAttempt::noAnswer();
}

void UpnpIgd::closePinhole() {}

bool UpnpIgd::mapped() const
{
    return false;
}

bool UpnpIgd::pinholeOpen() const
{
    return false;
}

} // namespace portmap
