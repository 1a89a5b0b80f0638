#include "upnp_igd.h"

#include "address_kind.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QTcpSocket>
#include <QUrl>

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>

#include <cstring>

namespace portmap {
namespace {

// SSDP answers come in tens of milliseconds, but miniupnpc waits out the
// whole delay: one second is what a user waits at each start.
constexpr int discoveryMs = 1000;
// How long the router's HTTP port may take to accept: a home router on
// the LAN does it in a millisecond.
constexpr int reachMs = 1000;
// UPnP's pinhole leases run from 1 s to a day.
constexpr quint32 longestPinholeLease = 86400;
constexpr int actionFailed = 501;
constexpr int noSuchEntry = 714;
constexpr int conflictInMappingEntry = 718;
constexpr int onlyPermanentLeases = 725;

// Entries with it are ours: left by a crash, or made for an address this
// PC had before.
const char *description = "Tavirel SRTLA";

QString upnpError(int code)
{
    const char *name = strupnperror(code);
    return name ? QCoreApplication::translate("PortMapper", "UPnP-Fehler %1 (%2)")
                      .arg(code)
                      .arg(QLatin1String(name))
                : QCoreApplication::translate("PortMapper", "UPnP-Fehler %1").arg(code);
}

// One discovered router: its control URLs and the address it sees us from.
struct Device
{
    UPNPUrls urls{};
    IGDdatas data{};
    // 1 connected, 2 connected with a reserved address, 3 not connected
    // (UPNP_GetValidIGD); 0 when no IGD answered.
    int state = 0;
    char lanAddress[64] = {};
    char wanAddress[64] = {};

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
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;

    // Whether the router's HTTP port accepts, within the budget: miniupnpc
    // waits seconds for a router that dropped off, and cannot be cut short.
    static bool answers(const char *url, const RequestBudget &budget)
    {
        const QUrl control(QString::fromLatin1(url));
        if (!control.isValid() || control.host().isEmpty())
            return false;
        QTcpSocket probe;
        probe.connectToHost(QHostAddress(control.host()), quint16(control.port(80)));
        const bool connected = probe.waitForConnected(std::min(reachMs, budget.remainingMs()));
        probe.abort();
        return connected;
    }

    QHostAddress routerAddress(const char *url) const
    {
        return QHostAddress(QUrl(QString::fromLatin1(url)).host());
    }
};

// What the port mapping and the pinhole share: the router found, and
// whether what they made there still stands, for which of our addresses.
class UpnpProtocol : public RouterProtocol
{
public:
    QString name() const override { return QStringLiteral("UPnP"); }

protected:
    // A look that found it gone: nothing of ours stands any more.
    MappingCheck lost(MappingCheck::Verdict verdict, const QString &address = {})
    {
        active = false;
        return {verdict, address};
    }

    std::unique_ptr<Device> device;
    QHostAddress client;
    bool active = false;
};

class UpnpPortMapping : public UpnpProtocol
{
public:

    bool discover(const RequestBudget &) override
    {
        active = false;
        device = std::make_unique<Device>(false);
        return device->state != 0;
    }

    MappingAttempt map(quint16 wantedPort, quint32 lifetime, const RequestBudget &budget) override
    {
        if (!device || device->state == 0)
            return MappingAttempt::noAnswer();
        const char *control = device->urls.controlURL;
        const char *service = device->data.first.servicetype;
        if (!Device::answers(control, budget)) {
            active = false;
            return MappingAttempt::noReply();
        }
        // The reserved-address answer (state 2) counts the documentation
        // ranges too; what decides is the address itself. Carrier NAT leaves
        // it empty or shared.
        char external[64] = {};
        UPNP_GetExternalIPAddress(control, service, external);
        const QHostAddress publicAddress(QString::fromLatin1(external));
        if (!isPublicIpv4(publicAddress))
            return MappingAttempt::noPublicAddress();

        // The address we have now, which a DHCP lease may have changed since
        // the discovery.
        QHostAddress own = localAddressToward(device->routerAddress(control));
        if (own.isNull())
            own = QHostAddress(QString::fromLatin1(device->lanAddress));
        const QByteArray ownText = own.toString().toLatin1();
        port = wantedPort;
        int result = add(ownText, lifetime);
        // Our own entry for an address this PC had before, or one a crash
        // left: ours to replace.
        if (result == conflictInMappingEntry && isOurs()) {
            UPNP_DeletePortMapping(control, service, QByteArray::number(port).constData(), "UDP", nullptr);
            result = add(ownText, lifetime);
        }
        if (result != UPNPCOMMAND_SUCCESS) {
            active = false;
            // miniupnpd behind carrier NAT names the public address its STUN
            // check found, then refuses every mapping with 501.
            MappingAttempt refusal = MappingAttempt::refused(upnpError(result));
            refusal.inconclusive = result == actionFailed;
            return refusal;
        }
        client = own;
        active = true;
        return MappingAttempt::mapped(publicAddress.toString(), permanent ? 0 : lifetime);
    }

    MappingCheck check(const RequestBudget &budget) override
    {
        if (!active || !device)
            return {MappingCheck::Verdict::Missing, {}};
        const char *control = device->urls.controlURL;
        if (!Device::answers(control, budget))
            return lost(MappingCheck::Verdict::Silent);
        const QHostAddress own = localAddressToward(device->routerAddress(control));
        if (!own.isNull() && own != client)
            return lost(MappingCheck::Verdict::Moved, own.toString());
        Entry entry;
        const int result = entry.read(*device, port);
        if (result < 0)
            return lost(MappingCheck::Verdict::Silent);
        if (result != UPNPCOMMAND_SUCCESS || QHostAddress(QString::fromLatin1(entry.client)) != client)
            return lost(MappingCheck::Verdict::Missing);
        // The provider's daily reconnect changes it under a mapping that holds.
        char external[64] = {};
        UPNP_GetExternalIPAddress(control, device->data.first.servicetype, external);
        const QHostAddress publicAddress(QString::fromLatin1(external));
        return {MappingCheck::Verdict::Held, isPublicIpv4(publicAddress) ? publicAddress.toString() : QString()};
    }

    void remove(const RequestBudget &budget) override
    {
        if (!active || !device)
            return;
        active = false;
        if (!Device::answers(device->urls.controlURL, budget))
            return;
        UPNP_DeletePortMapping(device->urls.controlURL, device->data.first.servicetype,
                               QByteArray::number(port).constData(), "UDP", nullptr);
    }

private:
    struct Entry
    {
        char client[64] = {};
        char internalPort[8] = {};
        char text[96] = {};
        char enabled[8] = {};
        char lease[16] = {};

        int read(const Device &device, quint16 port)
        {
            return UPNP_GetSpecificPortMappingEntry(device.urls.controlURL, device.data.first.servicetype,
                                                    QByteArray::number(port).constData(), "UDP", nullptr, client,
                                                    internalPort, text, enabled, lease);
        }
    };

    int add(const QByteArray &own, quint32 lifetime)
    {
        const QByteArray portText = QByteArray::number(port);
        const QByteArray leaseText = QByteArray::number(permanent ? 0 : lifetime);
        int result = UPNP_AddPortMapping(device->urls.controlURL, device->data.first.servicetype, portText.constData(),
                                         portText.constData(), own.constData(), description, "UDP", nullptr,
                                         leaseText.constData());
        // IGD v1 routers may know only mappings for good: taken back at the
        // stop, and replaced at the next start if a crash left one.
        if (result == onlyPermanentLeases) {
            permanent = true;
            result = UPNP_AddPortMapping(device->urls.controlURL, device->data.first.servicetype,
                                         portText.constData(), portText.constData(), own.constData(), description,
                                         "UDP", nullptr, "0");
        }
        return result;
    }

    bool isOurs() const
    {
        Entry entry;
        return entry.read(*device, port) == UPNPCOMMAND_SUCCESS && std::strcmp(entry.text, description) == 0;
    }

    quint16 port = 0;
    bool permanent = false;
};

class UpnpPinhole : public UpnpProtocol
{
public:

    bool discover(const RequestBudget &) override
    {
        active = false;
        device = std::make_unique<Device>(true);
        // Only IGD v2 has the IPv6 firewall service.
        return device->state != 0 && device->urls.controlURL_6FC && device->urls.controlURL_6FC[0] &&
               device->data.IPv6FC.servicetype[0];
    }

    MappingAttempt map(quint16 wantedPort, quint32 lifetime, const RequestBudget &budget) override
    {
        if (!device || !device->urls.controlURL_6FC || !device->urls.controlURL_6FC[0])
            return MappingAttempt::noAnswer();
        // The request must come over IPv6 from the address the pinhole is for.
        const QHostAddress own = ownAddress();
        if (own.isNull())
            return MappingAttempt::noAnswer();
        if (!Device::answers(device->urls.controlURL_6FC, budget)) {
            active = false;
            return MappingAttempt::noReply();
        }
        lease = QByteArray::number(qBound<quint32>(1, lifetime, longestPinholeLease));
        int result = UPNPCOMMAND_UNKNOWN_ERROR;
        if (active && own == client)
            result = update();
        if (result != UPNPCOMMAND_SUCCESS) {
            const QByteArray portText = QByteArray::number(wantedPort);
            const QByteArray ownText = own.toString().toLatin1();
            // "empty": any remote host (miniupnpc sends it as an empty value).
            result = UPNP_AddPinhole(device->urls.controlURL_6FC, device->data.IPv6FC.servicetype, "empty", "0",
                                     ownText.constData(), portText.constData(), "17", lease.constData(), pinholeId);
        }
        if (result != UPNPCOMMAND_SUCCESS) {
            active = false;
            return MappingAttempt::refused(upnpError(result));
        }
        client = own;
        active = true;
        return MappingAttempt::mapped(own.toString(), lease.toUInt());
    }

    MappingCheck check(const RequestBudget &budget) override
    {
        if (!active || !device)
            return {MappingCheck::Verdict::Missing, {}};
        if (!Device::answers(device->urls.controlURL_6FC, budget))
            return lost(MappingCheck::Verdict::Silent);
        const QHostAddress own = ownAddress();
        if (own != client)
            return lost(MappingCheck::Verdict::Moved, own.toString());
        // Refreshing the lease tells whether the router still knows it.
        const int result = update();
        if (result < 0)
            return lost(MappingCheck::Verdict::Silent);
        if (result != UPNPCOMMAND_SUCCESS)
            return lost(MappingCheck::Verdict::Missing);
        return {MappingCheck::Verdict::Held, {}};
    }

    void remove(const RequestBudget &budget) override
    {
        if (!active || !device)
            return;
        active = false;
        if (!Device::answers(device->urls.controlURL_6FC, budget))
            return;
        UPNP_DeletePinhole(device->urls.controlURL_6FC, device->data.IPv6FC.servicetype, pinholeId);
    }

private:
    // Asked afresh each time: a new prefix from the router changes it.
    QHostAddress ownAddress() const
    {
        QHostAddress own = localAddressToward(device->routerAddress(device->urls.controlURL_6FC));
        if (!isGlobalIpv6(own))
            own = ownGlobalIpv6();
        return own;
    }

    int update()
    {
        return UPNP_UpdatePinhole(device->urls.controlURL_6FC, device->data.IPv6FC.servicetype, pinholeId,
                                  lease.constData());
    }

    QByteArray lease;
    char pinholeId[16] = {};
};

} // namespace

std::unique_ptr<RouterProtocol> makeUpnpPortMapping()
{
    return std::make_unique<UpnpPortMapping>();
}

std::unique_ptr<RouterProtocol> makeUpnpPinhole()
{
    return std::make_unique<UpnpPinhole>();
}

} // namespace portmap
