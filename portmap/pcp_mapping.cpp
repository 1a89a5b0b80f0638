#include "pcp_mapping.h"

#include "address_kind.h"
#include "default_gateway.h"
#include "pcp_message.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QUdpSocket>

#include <optional>

namespace portmap {
namespace {

// RFC 6887 asks for 3 s before the first retry; at start-up a user waits
// for the line, and a home router answers in milliseconds.
constexpr int firstWaitMs = 250;
constexpr int attempts = 3;

struct Exchange
{
    QByteArray answer;
    bool versionRefused = false;
};

// Sends the request from `client` and waits for the first answer that
// `accept` takes, retrying with doubling waits, within the budget.
template<typename Accept>
Exchange exchange(const QHostAddress &client, const QHostAddress &server, const QByteArray &request, int tries,
                  const RequestBudget &budget, Accept accept)
{
    Exchange result;
    QUdpSocket socket;
    // Bound first: towards a link-local router the kernel would pick the
    // link-local source, which the client field does not name.
    if (!socket.bind(client, 0))
        return result;
    socket.connectToHost(server, pcp::serverPort);
    if (!socket.waitForConnected(std::min(1000, budget.remainingMs())))
        return result;
    int wait = firstWaitMs;
    for (int attempt = 0; attempt < tries && !budget.spent(); ++attempt, wait *= 2) {
        if (socket.write(request) != request.size())
            return result;
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < wait && !budget.spent()) {
            const int slice = int(std::min<qint64>(wait - clock.elapsed(), budget.remainingMs()));
            if (!socket.waitForReadyRead(std::max(1, slice)))
                break;
            while (socket.hasPendingDatagrams()) {
                QByteArray datagram(int(socket.pendingDatagramSize()), '\0');
                // A refused port (ICMP) reads as an error: nobody there.
                if (socket.readDatagram(datagram.data(), datagram.size()) < 0)
                    return result;
                if (pcp::isVersionRefusal(datagram)) {
                    result.versionRefused = true;
                    return result;
                }
                if (accept(datagram)) {
                    result.answer = datagram;
                    return result;
                }
            }
        }
        if (socket.error() == QAbstractSocket::ConnectionRefusedError)
            return result;
    }
    return result;
}

QString resultName(quint8 code)
{
    switch (code) {
    case pcp::notAuthorized:
        return QStringLiteral("NOT_AUTHORIZED");
    case pcp::networkFailure:
        return QStringLiteral("NETWORK_FAILURE");
    case pcp::noResources:
        return QStringLiteral("NO_RESOURCES");
    case pcp::cannotProvideExternal:
        return QStringLiteral("CANNOT_PROVIDE_EXTERNAL");
    default:
        return QString::number(code);
    }
}

qint64 now()
{
    return QDeadlineTimer::current().deadline();
}

} // namespace

PcpMapping::PcpMapping(QAbstractSocket::NetworkLayerProtocol family) : family(family) {}

bool PcpMapping::findRoute()
{
    const bool ipv4 = family == QAbstractSocket::IPv4Protocol;
    server = QHostAddress(QString::fromStdString(ipv4 ? defaultGatewayIpv4() : defaultGatewayIpv6()));
    if (server.isNull())
        return false;
    // The address the router sees us from; over IPv6 toward a link-local
    // router that is our link-local one, which nobody outside can reach.
    client = localAddressToward(server);
    if (!ipv4 && !isGlobalIpv6(client))
        client = ownGlobalIpv6();
    return !client.isNull();
}

bool PcpMapping::discover(const RequestBudget &budget)
{
    isActive = false;
    epoch.reset();
    if (!findRoute())
        return false;
    const Exchange answer = exchange(client, server, pcp::encodeAnnounce(client), attempts, budget,
                                     [](const QByteArray &datagram) { return pcp::announceEpoch(datagram).has_value(); });
    if (answer.answer.isEmpty())
        return false;
    epoch.restarted(*pcp::announceEpoch(answer.answer), now());
    return true;
}

MappingAttempt PcpMapping::map(quint16 wantedPort, quint32 wantedLifetime, const RequestBudget &budget)
{
    if (!isActive) {
        if (!findRoute())
            return MappingAttempt::noAnswer();
        // The same mapping keeps its nonce: a router that still holds it
        // (it only went silent for a while) refuses another one.
        if (nonce.isEmpty() || client != nonceClient || port != wantedPort) {
            nonce.resize(12);
            QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(nonce.data()), 3);
            nonceClient = client;
        }
        port = wantedPort;
    }
    lifetime = wantedLifetime;
    const pcp::MapRequest request{nonce, client, port, port, lifetime};
    const QByteArray expectedNonce = nonce;
    const Exchange answer = exchange(client, server, pcp::encode(request), attempts, budget,
                                     [&expectedNonce](const QByteArray &datagram) {
                                         const auto response = pcp::decode(datagram);
                                         return response && response->nonce == expectedNonce;
                                     });
    if (answer.answer.isEmpty()) {
        isActive = false;
        return answer.versionRefused ? MappingAttempt::noAnswer() : MappingAttempt::noReply();
    }
    const pcp::MapResponse response = *pcp::decode(answer.answer);
    routerRestarted = epoch.restarted(response.epoch, now());
    const bool ipv4 = family == QAbstractSocket::IPv4Protocol;
    if (response.result != pcp::success) {
        isActive = false;
        // A router behind carrier NAT knows only its shared address, which it
        // may name in the error answer.
        const bool sharedAddress = !response.externalAddress.isNull() &&
                                   response.externalAddress != QHostAddress(quint32(0)) &&
                                   !isPublicIpv4(response.externalAddress);
        if (ipv4 && (response.result == pcp::networkFailure ||
                     (response.result == pcp::noResources && sharedAddress)))
            return MappingAttempt::noPublicAddress();
        return MappingAttempt::refused(
            QCoreApplication::translate("PortMapper", "PCP-Fehler %1").arg(resultName(response.result)));
    }
    isActive = true;
    if (response.externalPort != port) {
        remove(budget);
        return MappingAttempt::refused(
            QCoreApplication::translate("PortMapper", "belegt, angeboten wurde UDP %1")
                .arg(response.externalPort));
    }
    if (ipv4 && !isPublicIpv4(response.externalAddress)) {
        remove(budget);
        return MappingAttempt::noPublicAddress();
    }
    return MappingAttempt::mapped(response.externalAddress.toString(), response.lifetime);
}

MappingCheck PcpMapping::check(const RequestBudget &budget)
{
    // The PC moved: what the router holds is for an address we no longer
    // have, and only a new request from the new one helps.
    QHostAddress current = localAddressToward(server);
    if (family == QAbstractSocket::IPv6Protocol && !isGlobalIpv6(current))
        current = ownGlobalIpv6();
    if (current != client) {
        isActive = false;
        return {MappingCheck::Verdict::Moved, current.toString()};
    }
    // The same request again: it answers with the router's epoch, and a
    // router that lost the mapping makes it anew.
    const MappingAttempt again = map(port, lifetime, budget);
    if (again.outcome == MappingAttempt::Outcome::NoAnswer)
        return {MappingCheck::Verdict::Silent, {}};
    if (again.outcome != MappingAttempt::Outcome::Mapped)
        return {MappingCheck::Verdict::Missing, {}};
    // Until now the phone could not reach us: worth a line.
    if (routerRestarted)
        return {MappingCheck::Verdict::Restarted, {}};
    return {MappingCheck::Verdict::Held, again.externalAddress};
}

void PcpMapping::remove(const RequestBudget &budget)
{
    if (!isActive)
        return;
    isActive = false;
    // One try: the router forgets it at the end of the lifetime anyway.
    const pcp::MapRequest request{nonce, client, port, 0, 0};
    exchange(client, server, pcp::encode(request), 1, budget, [](const QByteArray &) { return true; });
}

} // namespace portmap
