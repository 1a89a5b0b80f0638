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
    std::optional<pcp::MapResponse> response;
    bool versionRefused = false;
};

Exchange exchange(const QHostAddress &server, const QByteArray &request, const QByteArray &nonce, int tries)
{
    Exchange result;
    QUdpSocket socket;
    socket.connectToHost(server, pcp::serverPort);
    if (!socket.waitForConnected(1000))
        return result;
    int wait = firstWaitMs;
    for (int attempt = 0; attempt < tries; ++attempt, wait *= 2) {
        if (socket.write(request) != request.size())
            return result;
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < wait && socket.waitForReadyRead(int(wait - clock.elapsed()))) {
            while (socket.hasPendingDatagrams()) {
                QByteArray datagram(int(socket.pendingDatagramSize()), '\0');
                // A refused port (ICMP) reads as an error: nobody there.
                if (socket.readDatagram(datagram.data(), datagram.size()) < 0)
                    return result;
                if (pcp::isVersionRefusal(datagram)) {
                    result.versionRefused = true;
                    return result;
                }
                const auto response = pcp::decode(datagram);
                if (response && response->nonce == nonce) {
                    result.response = response;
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

} // namespace

PcpMapping::PcpMapping(QAbstractSocket::NetworkLayerProtocol family) : family(family) {}

MappingAttempt PcpMapping::map(quint16 wantedPort, quint32 lifetime)
{
    if (!isActive) {
        const bool ipv4 = family == QAbstractSocket::IPv4Protocol;
        server = QHostAddress(QString::fromStdString(ipv4 ? defaultGatewayIpv4() : defaultGatewayIpv6()));
        if (server.isNull())
            return MappingAttempt::noAnswer();
        QUdpSocket probe;
        probe.connectToHost(server, pcp::serverPort);
        if (!probe.waitForConnected(1000))
            return MappingAttempt::noAnswer();
        // The address the router sees us from; over IPv6 toward a link-local
        // router that is our link-local one, which nobody outside can reach.
        client = QHostAddress(probe.localAddress().toString().section(QLatin1Char('%'), 0, 0));
        if (!ipv4 && !isGlobalIpv6(client))
            client = ownGlobalIpv6();
        if (client.isNull())
            return MappingAttempt::noAnswer();
        nonce.resize(12);
        QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(nonce.data()), 3);
        port = wantedPort;
    }
    const pcp::MapRequest request{nonce, client, port, port, lifetime};
    const Exchange answer = exchange(server, pcp::encode(request), nonce, attempts);
    if (!answer.response)
        return answer.versionRefused ? MappingAttempt::noAnswer() : MappingAttempt::noReply();
    const pcp::MapResponse &response = *answer.response;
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
        remove();
        return MappingAttempt::refused(
            QCoreApplication::translate("PortMapper", "belegt, angeboten wurde UDP %1")
                .arg(response.externalPort));
    }
    if (ipv4 && !isPublicIpv4(response.externalAddress)) {
        remove();
        return MappingAttempt::noPublicAddress();
    }
    return MappingAttempt::mapped(response.externalAddress.toString(), response.lifetime);
}

void PcpMapping::remove()
{
    if (!isActive)
        return;
    isActive = false;
    // One try: the router forgets it at the end of the lifetime anyway.
    const pcp::MapRequest request{nonce, client, port, 0, 0};
    exchange(server, pcp::encode(request), nonce, 1);
}

} // namespace portmap
