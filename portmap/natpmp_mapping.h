#pragma once

#include "mapping_attempt.h"

#include <memory>

namespace portmap {

// One UDP port forwarded over NAT-PMP (RFC 6886, libnatpmp) at the default
// IPv4 router. Blocking; for the worker thread only. Without libnatpmp in
// the build it never gets an answer.
class NatPmpMapping
{
public:
    NatPmpMapping();
    ~NatPmpMapping();

    // At most about 1.75 s per request when the router stays silent.
    MappingAttempt map(quint16 port, quint32 lifetime);
    void remove();
    bool active() const;

private:
    struct Session;
    std::unique_ptr<Session> session;
};

} // namespace portmap
