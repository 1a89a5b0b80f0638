#pragma once

#include <QString>
#include <QtGlobal>

namespace portmap {

// What one protocol made of a request to open the port: each client below
// answers in these terms, so that the worker can try them in turn.
struct MappingAttempt
{
    enum class Outcome {
        Mapped,          // open; externalAddress is where the phone dials
        NoPublicAddress, // the router answered but has no public IPv4 itself
        Refused,         // the router answered no; reason says why
        NoAnswer,        // nobody speaks this protocol here: try the next
    };

    Outcome outcome = Outcome::NoAnswer;
    QString externalAddress;
    // Granted seconds; 0 is a permanent mapping, never renewed (still looked at).
    quint32 lifetime = 0;
    QString reason;
    // No answer came back at all: a server on the same port speaks no other
    // protocol either.
    bool silent = false;
    // A refusal without a reason (UPnP's 501): a router behind carrier NAT
    // may say more over NAT-PMP or PCP.
    bool inconclusive = false;

    static MappingAttempt noAnswer() { return {}; }
    static MappingAttempt noReply() { return {Outcome::NoAnswer, {}, 0, {}, true, false}; }
    static MappingAttempt refused(const QString &why) { return {Outcome::Refused, {}, 0, why, false, false}; }
    static MappingAttempt noPublicAddress() { return {Outcome::NoPublicAddress, {}, 0, {}, false, false}; }
    static MappingAttempt mapped(const QString &address, quint32 seconds)
    {
        return {Outcome::Mapped, address, seconds, {}, false, false};
    }
};

} // namespace portmap
