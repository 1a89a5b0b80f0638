#pragma once

#include "mapping_attempt.h"
#include "request_budget.h"

#include <QString>

namespace portmap {

// What a look at an open mapping found.
struct MappingCheck
{
    enum class Verdict {
        Held,      // still there for this PC
        Silent,    // the router does not answer
        Restarted, // the router started again since (its epoch went back)
        Missing,   // the router answers but holds no such mapping
        Moved,     // this PC has another address now than the mapping names
    };
    Verdict verdict = Verdict::Held;
    // Held: the public address, when the answer names one; Moved: the PC's
    // new address.
    QString address;
};

// One way of opening the port at the router for one address family:
// UPnP's port mapping or pinhole, NAT-PMP, PCP. Every call blocks for at
// most its budget (discovery: about a second more); for the worker thread.
class RouterProtocol
{
public:
    virtual ~RouterProtocol() = default;

    // As the log line names it.
    virtual QString name() const = 0;
    // Whether a router speaks it here now; asks nothing of it to open.
    // Forgets what an earlier look found and any mapping of its own.
    virtual bool discover(const RequestBudget &budget) = 0;
    // Opens the port, or renews it when it is open.
    virtual MappingAttempt map(quint16 port, quint32 lifetime, const RequestBudget &budget) = 0;
    // While open: whether the router still holds it for this PC.
    virtual MappingCheck check(const RequestBudget &budget) = 0;
    // Takes it back when open. Either way nothing is open afterwards.
    virtual void remove(const RequestBudget &budget) = 0;
};

} // namespace portmap
