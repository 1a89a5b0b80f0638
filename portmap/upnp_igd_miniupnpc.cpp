#include "upnp_igd.h"

#include "address_kind.h"

#include <QCoreApplication>
#include <QHostAddress>

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>

namespace portmap {
namespace {

// SSDP answers come in tens of milliseconds, but miniupnpc waits out the
// whole delay: one second is what a user waits at each start.
constexpr int discoveryMs = 1000;
// UPnP's pinhole leases run from 1 s to a day.
constexpr quint32 longestPinholeLease = 86400;
constexpr int onlyPermanentLeases = 725;
constexpr int actionFailed = 501;

const char *description = "Tavirel SRTLA";

QString upnpError(int code)
{
    const char *name = strupnperror(code);
    return name ? QCoreApplication::translate("PortMapper", "UPnP-Fehler %1 (%2)")
                      .arg(code)
                      .arg(QLatin1String(name))
                : QCoreApplication::translate("PortMapper", "UPnP-Fehler %1").arg(code);
}

} // namespace

struct UpnpIgd::Device
{
    UPNPUrls urls{};
    IGDdatas data{};
    // 1 connected, 2 connected with a reserved address, 3 not connected
    // (UPNP_GetValidIGD); 0 when no IGD answered.
    int state = 0;
    char lanAddress[64] = {};
    char wanAddress[64] = {};
    quint16 port = 0;
    bool active = false;
    bool permanent = false;
    char pinholeId[16] = {};

    explicit Device(bool overIpv6)
    {
        int error = 0;
        // One search for the gateway (IGD v2 devices answer v1's too):
        // upnpDiscover would wait out a second for each of four types.
        UPNPDev *devices =
            upnpDiscoverDevice("urn:schemas-upnp-org:device:InternetGatewayDevice:1", discoveryMs, nullptr,
                               nullptr, UPNP_LOCAL_PORT_ANY, overIpv6 ? 1 : 0, 2, &error);
        if (!devices)
            return;
        state = UPNP_GetValidIGD(devices, &urls, &data, lanAddress, sizeof lanAddress, wanAddress,
                                 sizeof wanAddress);
        freeUPNPDevlist(devices);
        // 4: a UPnP device, but no gateway.
        if (state < 1 || state > 3)
            state = 0;
    }

    ~Device() { FreeUPNPUrls(&urls); }
};

UpnpIgd::UpnpIgd() = default;
UpnpIgd::~UpnpIgd() = default;

bool UpnpIgd::mapped() const
{
    return ipv4 && ipv4->active;
}

bool UpnpIgd::pinholeOpen() const
{
    return ipv6 && ipv6->active;
}

MappingAttempt UpnpIgd::map(quint16 port, quint32 lifetime)
{
    if (!ipv4)
        ipv4 = std::make_unique<Device>(false);
    Device &igd = *ipv4;
    if (igd.state == 0)
        return MappingAttempt::noAnswer();
    // The reserved-address answer (state 2) counts the documentation ranges
    // too; what decides is the address itself. Carrier NAT leaves it empty
    // or shared.
    char external[64] = {};
    UPNP_GetExternalIPAddress(igd.urls.controlURL, igd.data.first.servicetype, external);
    const QHostAddress publicAddress(QString::fromLatin1(external));
    if (!isPublicIpv4(publicAddress))
        return MappingAttempt::noPublicAddress();

    const QByteArray portText = QByteArray::number(port);
    QByteArray leaseText = QByteArray::number(igd.permanent ? 0 : lifetime);
    int result = UPNP_AddPortMapping(igd.urls.controlURL, igd.data.first.servicetype, portText.constData(),
                                     portText.constData(), igd.lanAddress, description, "UDP", nullptr,
                                     leaseText.constData());
    // IGD v1 routers may know only mappings for good: taken back at the stop.
    if (result == onlyPermanentLeases) {
        igd.permanent = true;
        result = UPNP_AddPortMapping(igd.urls.controlURL, igd.data.first.servicetype, portText.constData(),
                                     portText.constData(), igd.lanAddress, description, "UDP", nullptr, "0");
    }
    if (result != UPNPCOMMAND_SUCCESS) {
        igd.active = false;
        // miniupnpd behind carrier NAT names the public address its STUN
        // check found, then refuses every mapping with 501.
        MappingAttempt refusal = MappingAttempt::refused(upnpError(result));
        refusal.inconclusive = result == actionFailed;
        return refusal;
    }
    igd.port = port;
    igd.active = true;
    return MappingAttempt::mapped(publicAddress.toString(), igd.permanent ? 0 : lifetime);
}

void UpnpIgd::remove()
{
    if (!mapped())
        return;
    ipv4->active = false;
    const QByteArray portText = QByteArray::number(ipv4->port);
    UPNP_DeletePortMapping(ipv4->urls.controlURL, ipv4->data.first.servicetype, portText.constData(), "UDP",
                           nullptr);
}

MappingAttempt UpnpIgd::openPinhole(quint16 port, quint32 lifetime)
{
    if (!ipv6)
        ipv6 = std::make_unique<Device>(true);
    Device &igd = *ipv6;
    // Only IGD v2 has the IPv6 firewall service; the request must come over
    // IPv6 from the address the pinhole is for.
    if (igd.state == 0 || !igd.urls.controlURL_6FC || !igd.urls.controlURL_6FC[0] ||
        !igd.data.IPv6FC.servicetype[0])
        return MappingAttempt::noAnswer();
    QHostAddress own(QString::fromLatin1(igd.lanAddress).section(QLatin1Char('%'), 0, 0));
    if (!isGlobalIpv6(own))
        own = ownGlobalIpv6();
    if (own.isNull())
        return MappingAttempt::noAnswer();
    const QByteArray leaseText = QByteArray::number(qBound<quint32>(1, lifetime, longestPinholeLease));
    int result = 0;
    if (igd.active) {
        result = UPNP_UpdatePinhole(igd.urls.controlURL_6FC, igd.data.IPv6FC.servicetype, igd.pinholeId,
                                    leaseText.constData());
    } else {
        const QByteArray portText = QByteArray::number(port);
        const QByteArray ownText = own.toString().toLatin1();
        // "empty": any remote host (miniupnpc sends it as an empty value).
        result = UPNP_AddPinhole(igd.urls.controlURL_6FC, igd.data.IPv6FC.servicetype, "empty", "0",
                                 ownText.constData(), portText.constData(), "17", leaseText.constData(),
                                 igd.pinholeId);
    }
    if (result != UPNPCOMMAND_SUCCESS) {
        igd.active = false;
        return MappingAttempt::refused(upnpError(result));
    }
    igd.port = port;
    igd.active = true;
    return MappingAttempt::mapped(own.toString(), leaseText.toUInt());
}

void UpnpIgd::closePinhole()
{
    if (!pinholeOpen())
        return;
    ipv6->active = false;
    UPNP_DeletePinhole(ipv6->urls.controlURL_6FC, ipv6->data.IPv6FC.servicetype, ipv6->pinholeId);
}

} // namespace portmap
