#include "natpmp_mapping.h"

#include "address_kind.h"
#include "default_gateway.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHostAddress>

#include <natpmp.h>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <sys/select.h>
#endif

namespace portmap {
namespace {

// libnatpmp retries for a minute (9 tries from 250 ms, doubling); three
// tries are 1.75 s, which is all a home router needs.
constexpr int budgetMs = 1750;

enum class Reply { Answer, Silent, Error };

// Waits for the answer to the request just sent, within the budget.
Reply await(natpmp_t &session, natpmpresp_t &response, int &error)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < budgetMs) {
        timeval timeout{};
        if (getnatpmprequesttimeout(&session, &timeout) < 0)
            return Reply::Error;
        const qint64 leftMs = budgetMs - clock.elapsed();
        if (timeout.tv_sec * 1000 + timeout.tv_usec / 1000 > leftMs) {
            timeout.tv_sec = long(leftMs / 1000);
            timeout.tv_usec = long((leftMs % 1000) * 1000);
        }
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(session.s, &readable);
        select(session.s + 1, &readable, nullptr, nullptr, &timeout);
        error = readnatpmpresponseorretry(&session, &response);
        if (error == 0)
            return Reply::Answer;
        if (error != NATPMP_TRYAGAIN)
            return Reply::Error;
    }
    return Reply::Silent;
}

} // namespace

struct NatPmpMapping::Session
{
    natpmp_t natpmp{};
    quint16 port = 0;
    bool mapped = false;

    ~Session() { closenatpmp(&natpmp); }
};

NatPmpMapping::NatPmpMapping() = default;
NatPmpMapping::~NatPmpMapping() = default;

bool NatPmpMapping::active() const
{
    return session && session->mapped;
}

MappingAttempt NatPmpMapping::map(quint16 port, quint32 lifetime)
{
    const bool renewal = active();
    if (!renewal) {
        in_addr gateway{};
        if (inet_pton(AF_INET, defaultGatewayIpv4().c_str(), &gateway) != 1)
            return MappingAttempt::noAnswer();
        session = std::make_unique<Session>();
        if (initnatpmp(&session->natpmp, 1, gateway.s_addr) < 0) {
            session.reset();
            return MappingAttempt::noAnswer();
        }
    }
    natpmpresp_t response{};
    int error = 0;
    QHostAddress publicAddress;
    if (sendpublicaddressrequest(&session->natpmp) < 0)
        return MappingAttempt::noAnswer();
    switch (await(session->natpmp, response, error)) {
    case Reply::Silent:
        return MappingAttempt::noReply();
    case Reply::Error:
        // Network failure: the router has no public address of its own
        // (carrier NAT). A PCP-only router refuses NAT-PMP's version: the
        // next protocol may do.
        if (error == NATPMP_ERR_NETWORKFAILURE)
            return MappingAttempt::noPublicAddress();
        return MappingAttempt::noAnswer();
    case Reply::Answer:
        publicAddress = QHostAddress(ntohl(response.pnu.publicaddress.addr.s_addr));
        break;
    }
    if (!isPublicIpv4(publicAddress))
        return MappingAttempt::noPublicAddress();

    if (sendnewportmappingrequest(&session->natpmp, NATPMP_PROTOCOL_UDP, port, port, lifetime) < 0)
        return MappingAttempt::noAnswer();
    const Reply reply = await(session->natpmp, response, error);
    if (reply == Reply::Silent)
        return MappingAttempt::noAnswer();
    // miniupnpd behind carrier NAT names the public address its STUN check
    // found, and fails the mapping itself.
    if (reply == Reply::Error && error == NATPMP_ERR_NETWORKFAILURE)
        return MappingAttempt::noPublicAddress();
    if (reply == Reply::Error)
        return MappingAttempt::refused(
            QCoreApplication::translate("PortMapper", "NAT-PMP-Fehler %1").arg(-error));
    session->port = port;
    session->mapped = true;
    if (response.pnu.newportmapping.mappedpublicport != port) {
        const quint16 offered = response.pnu.newportmapping.mappedpublicport;
        remove();
        return MappingAttempt::refused(
            QCoreApplication::translate("PortMapper", "belegt, angeboten wurde UDP %1").arg(offered));
    }
    return MappingAttempt::mapped(publicAddress.toString(), response.pnu.newportmapping.lifetime);
}

void NatPmpMapping::remove()
{
    if (!active())
        return;
    session->mapped = false;
    // Lifetime 0 removes it; the answer is not worth waiting the full
    // budget for, the lease ends it anyway.
    if (sendnewportmappingrequest(&session->natpmp, NATPMP_PROTOCOL_UDP, session->port, 0, 0) >= 0) {
        natpmpresp_t response{};
        int error = 0;
        await(session->natpmp, response, error);
    }
    session.reset();
}

} // namespace portmap
