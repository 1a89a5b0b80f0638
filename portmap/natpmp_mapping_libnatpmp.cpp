#include "natpmp_mapping.h"

#include "address_kind.h"
#include "default_gateway.h"
#include "epoch_watch.h"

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
// How often a wait looks at the budget, which a quit may cut short.
constexpr int sliceMs = 50;

enum class Reply { Answer, Silent, Error };

// Waits for the answer to the request just sent, within both budgets.
Reply await(natpmp_t &session, natpmpresp_t &response, int &error, const RequestBudget &budget)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < budgetMs && !budget.spent()) {
        timeval timeout{};
        if (getnatpmprequesttimeout(&session, &timeout) < 0)
            return Reply::Error;
        const qint64 leftMs = std::min<qint64>({budgetMs - clock.elapsed(), budget.remainingMs(), sliceMs});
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

qint64 now()
{
    return QDeadlineTimer::current().deadline();
}

} // namespace

struct NatPmpMapping::Session
{
    natpmp_t natpmp{};
    QHostAddress gateway;
    // The address the router sees us from, and so maps to.
    QHostAddress local;
    quint16 port = 0;
    quint32 lifetime = 0;
    bool mapped = false;
    EpochWatch epoch;
    // An answer since the last request showed the router restarted.
    bool restarted = false;

    ~Session() { closenatpmp(&natpmp); }
};

std::unique_ptr<RouterProtocol> makeNatPmpMapping()
{
    return std::make_unique<NatPmpMapping>();
}

NatPmpMapping::NatPmpMapping() = default;
NatPmpMapping::~NatPmpMapping() = default;

bool NatPmpMapping::discover(const RequestBudget &budget)
{
    session.reset();
    const std::string gatewayText = defaultGatewayIpv4();
    in_addr gateway{};
    if (inet_pton(AF_INET, gatewayText.c_str(), &gateway) != 1)
        return false;
    auto fresh = std::make_unique<Session>();
    if (initnatpmp(&fresh->natpmp, 1, gateway.s_addr) < 0)
        return false;
    fresh->gateway = QHostAddress(QString::fromStdString(gatewayText));
    if (sendpublicaddressrequest(&fresh->natpmp) < 0)
        return false;
    natpmpresp_t response{};
    int error = 0;
    switch (await(fresh->natpmp, response, error, budget)) {
    case Reply::Silent:
        return false;
    case Reply::Error:
        // Network failure: a router without a public address of its own
        // (carrier NAT), which map() says. A PCP-only router refuses
        // NAT-PMP's version: PCP may do.
        if (error != NATPMP_ERR_NETWORKFAILURE)
            return false;
        break;
    case Reply::Answer:
        fresh->epoch.restarted(response.epoch, now());
        break;
    }
    session = std::move(fresh);
    return true;
}

MappingAttempt NatPmpMapping::map(quint16 port, quint32 lifetime, const RequestBudget &budget)
{
    if (!session)
        return MappingAttempt::noAnswer();
    session->restarted = false;
    natpmpresp_t response{};
    int error = 0;
    QHostAddress publicAddress;
    if (sendpublicaddressrequest(&session->natpmp) < 0)
        return MappingAttempt::noAnswer();
    switch (await(session->natpmp, response, error, budget)) {
    case Reply::Silent:
        session->mapped = false;
        return MappingAttempt::noReply();
    case Reply::Error:
        // miniupnpd behind carrier NAT: no public address of its own.
        if (error == NATPMP_ERR_NETWORKFAILURE)
            return MappingAttempt::noPublicAddress();
        return MappingAttempt::noAnswer();
    case Reply::Answer:
        session->restarted = session->epoch.restarted(response.epoch, now());
        publicAddress = QHostAddress(ntohl(response.pnu.publicaddress.addr.s_addr));
        break;
    }
    if (!isPublicIpv4(publicAddress))
        return MappingAttempt::noPublicAddress();

    session->local = localAddressToward(session->gateway);
    if (sendnewportmappingrequest(&session->natpmp, NATPMP_PROTOCOL_UDP, port, port, lifetime) < 0)
        return MappingAttempt::noAnswer();
    const Reply reply = await(session->natpmp, response, error, budget);
    if (reply == Reply::Silent)
        return MappingAttempt::noReply();
    // miniupnpd behind carrier NAT names the public address its STUN check
    // found, and fails the mapping itself.
    if (reply == Reply::Error && error == NATPMP_ERR_NETWORKFAILURE)
        return MappingAttempt::noPublicAddress();
    if (reply == Reply::Error)
        return MappingAttempt::refused(
            QCoreApplication::translate("PortMapper", "NAT-PMP-Fehler %1").arg(-error));
    session->restarted = session->epoch.restarted(response.epoch, now()) || session->restarted;
    session->port = port;
    session->lifetime = lifetime;
    session->mapped = true;
    if (response.pnu.newportmapping.mappedpublicport != port) {
        const quint16 offered = response.pnu.newportmapping.mappedpublicport;
        remove(budget);
        return MappingAttempt::refused(
            QCoreApplication::translate("PortMapper", "belegt, angeboten wurde UDP %1").arg(offered));
    }
    return MappingAttempt::mapped(publicAddress.toString(), response.pnu.newportmapping.lifetime);
}

MappingCheck NatPmpMapping::check(const RequestBudget &budget)
{
    if (!session || !session->mapped)
        return {MappingCheck::Verdict::Missing, {}};
    // The router maps the address a request comes from: after a move only
    // a new request from the new address helps.
    const QHostAddress local = localAddressToward(session->gateway);
    if (local != session->local) {
        session->mapped = false;
        return {MappingCheck::Verdict::Moved, local.toString()};
    }
    // The same requests again: their answers carry the router's epoch and
    // public address, and a router that lost the mapping makes it anew.
    const MappingAttempt again = map(session->port, session->lifetime, budget);
    if (again.outcome == MappingAttempt::Outcome::NoAnswer)
        return {MappingCheck::Verdict::Silent, {}};
    if (again.outcome != MappingAttempt::Outcome::Mapped)
        return {MappingCheck::Verdict::Missing, {}};
    // Until now the phone could not reach us: worth a line.
    if (session->restarted)
        return {MappingCheck::Verdict::Restarted, {}};
    return {MappingCheck::Verdict::Held, again.externalAddress};
}

void NatPmpMapping::remove(const RequestBudget &budget)
{
    if (!session || !session->mapped)
        return;
    session->mapped = false;
    // Lifetime 0 removes it; the answer is not worth waiting the full
    // budget for, the lease ends it anyway.
    if (sendnewportmappingrequest(&session->natpmp, NATPMP_PROTOCOL_UDP, session->port, 0, 0) >= 0) {
        natpmpresp_t response{};
        int error = 0;
        await(session->natpmp, response, error, budget);
    }
}

} // namespace portmap
