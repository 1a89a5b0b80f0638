#pragma once

#include "mapping_attempt.h"

#include <memory>

namespace portmap {

// The router as a UPnP Internet Gateway Device (IGD v1 or v2, miniupnpc):
// a port mapping over IPv4 and, on IGD v2, a pinhole over IPv6. The first
// call of each discovers the router (one second of SSDP); later calls are
// renewals. Blocking; for the worker thread only. Without miniupnpc in the
// build it never gets an answer.
class UpnpIgd
{
public:
    UpnpIgd();
    ~UpnpIgd();

    MappingAttempt map(quint16 port, quint32 lifetime);
    void remove();
    MappingAttempt openPinhole(quint16 port, quint32 lifetime);
    void closePinhole();
    bool mapped() const;
    bool pinholeOpen() const;

private:
    struct Device;
    std::unique_ptr<Device> ipv4;
    std::unique_ptr<Device> ipv6;
};

} // namespace portmap
