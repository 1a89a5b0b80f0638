#pragma once

#include "router_protocol.h"

#include <memory>

namespace portmap {

// One UDP port forwarded over NAT-PMP (RFC 6886, libnatpmp) at the default
// IPv4 router. The look at an open mapping asks for it again, with the
// public address: the answers carry the router's epoch.
// Without libnatpmp in the build it is not made (makeNatPmpMapping).
class NatPmpMapping : public RouterProtocol
{
public:
    NatPmpMapping();
    ~NatPmpMapping() override;

    QString name() const override { return QStringLiteral("NAT-PMP"); }
    bool discover(const RequestBudget &budget) override;
    MappingAttempt map(quint16 port, quint32 lifetime, const RequestBudget &budget) override;
    MappingCheck check(const RequestBudget &budget) override;
    void remove(const RequestBudget &budget) override;

private:
    struct Session;
    std::unique_ptr<Session> session;
};

// Null where the build has no libnatpmp.
std::unique_ptr<RouterProtocol> makeNatPmpMapping();

} // namespace portmap
