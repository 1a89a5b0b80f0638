#include "port_mapper.h"

#include "mapping_worker.h"
#include "natpmp_mapping.h"
#include "pcp_mapping.h"
#include "upnp_igd.h"

#include <QThread>

#include <utility>

namespace portmap {
namespace {

// In the order they are preferred; a protocol the build lacks is left out.
std::vector<std::unique_ptr<RouterProtocol>> protocolsFor(bool ipv6)
{
    std::vector<std::unique_ptr<RouterProtocol>> protocols;
    auto add = [&protocols](std::unique_ptr<RouterProtocol> protocol) {
        if (protocol)
            protocols.push_back(std::move(protocol));
    };
    if (ipv6) {
        add(makeUpnpPinhole());
        add(std::make_unique<PcpMapping>(QAbstractSocket::IPv6Protocol));
    } else {
        add(makeUpnpPortMapping());
        add(makeNatPmpMapping());
        add(std::make_unique<PcpMapping>(QAbstractSocket::IPv4Protocol));
    }
    return protocols;
}

QString lossReason(MappingWorker::Loss why, const QString &detail)
{
    switch (why) {
    case MappingWorker::Loss::Silent:
        return PortMapper::tr("Router antwortet nicht");
    case MappingWorker::Loss::Restarted:
        return PortMapper::tr("Router neu gestartet");
    case MappingWorker::Loss::Missing:
        return PortMapper::tr("Eintrag fehlt am Router");
    case MappingWorker::Loss::Moved:
        return PortMapper::tr("PC hat jetzt die Adresse %1").arg(detail);
    case MappingWorker::Loss::Refused:
        break;
    }
    return detail;
}

} // namespace

PortMapper::PortMapper(quint32 leaseSeconds, QObject *parent) : QObject(parent)
{
    for (size_t i = 0; i < families.size(); ++i) {
        const bool ipv6 = i == 1;
        Family &family = families[i];
        family.thread = new QThread;
        family.thread->setObjectName(ipv6 ? QStringLiteral("Tavirel port mapping IPv6")
                                          : QStringLiteral("Tavirel port mapping IPv4"));
        family.worker = new MappingWorker(leaseSeconds, protocolsFor(ipv6), ipv6);
        family.worker->moveToThread(family.thread);
        // The worker ends on its own thread, as it lived.
        connect(
            family.thread, &QThread::finished, family.worker, [w = family.worker] { delete w; },
            Qt::DirectConnection);
        if (ipv6)
            connectIpv6(family.worker);
        else
            connectIpv4(family.worker);
        connect(family.worker, &MappingWorker::nobodyAnswered, this, &PortMapper::familyFoundNobody);
        // One line for what both families took back: at a stop once both
        // are done, since one may open its side while the other closes.
        connect(family.worker, &MappingWorker::removed, this, [this](quint16 port) {
            if (familiesClosing > 0)
                removedPort = port;
            else
                sayRemoved(port);
        });
        connect(family.worker, &MappingWorker::closed, this, [this] {
            if (familiesClosing == 0 || --familiesClosing > 0)
                return;
            if (removedPort != 0)
                sayRemoved(std::exchange(removedPort, 0));
            emit stopped();
        });
        family.thread->start();
    }
}

void PortMapper::connectIpv4(MappingWorker *worker)
{
    connect(worker, &MappingWorker::mapped, this,
            [this](quint16 port, const QString &protocol, const QString &address) {
                emit logMessage(
                    tr("NETZWERK | Router: UDP %1 weitergeleitet (%2), von außen erreichbar unter %3:%1")
                        .arg(QString::number(port), protocol, address));
                emit publicIpv4Found(address);
            });
    connect(worker, &MappingWorker::lost, this,
            [this](quint16 port, MappingWorker::Loss why, const QString &detail) {
                emit logMessage(tr("NETZWERK | Router: Weiterleitung von UDP %1 verloren (%2), neuer Versuch läuft")
                                    .arg(QString::number(port), lossReason(why, detail)));
            });
    connect(worker, &MappingWorker::noPublicAddress, this, [this] {
        emit logMessage(
            tr("NETZWERK | Keine öffentliche IPv4-Adresse (Carrier-NAT oder DS-Lite): in der App die "
               "IPv6-Adresse oder einen DynDNS-Namen verwenden"));
    });
    connect(worker, &MappingWorker::refused, this, [this](quint16 port, const QString &reason) {
        emit logMessage(tr("NETZWERK | Router lehnt die Weiterleitung von UDP %1 ab: %2")
                            .arg(QString::number(port), reason));
    });
}

void PortMapper::connectIpv6(MappingWorker *worker)
{
    connect(worker, &MappingWorker::mapped, this, [this](quint16 port, const QString &, const QString &address) {
        emit logMessage(tr("NETZWERK | IPv6: UDP %1 am Router freigegeben, erreichbar unter [%2]:%1")
                            .arg(QString::number(port), address));
    });
    connect(worker, &MappingWorker::lost, this,
            [this](quint16 port, MappingWorker::Loss why, const QString &detail) {
                emit logMessage(tr("NETZWERK | IPv6: Freigabe von UDP %1 verloren (%2), neuer Versuch läuft")
                                    .arg(QString::number(port), lossReason(why, detail)));
            });
    connect(worker, &MappingWorker::refused, this, [this](quint16 port, const QString &reason) {
        emit logMessage(tr("NETZWERK | Router lehnt die Weiterleitung von UDP %1 ab: %2")
                            .arg(QString::number(port), QStringLiteral("IPv6, ") + reason));
    });
}

PortMapper::~PortMapper()
{
    shutdown();
}

void PortMapper::sayRemoved(quint16 port)
{
    emit logMessage(tr("NETZWERK | Router-Freigabe für UDP %1 entfernt").arg(port));
}

void PortMapper::familyFoundNobody(quint16 port)
{
    if (port != activePort || ++familiesWithoutRouter != int(families.size()))
        return;
    emit logMessage(
        tr("NETZWERK | Kein Router mit UPnP, NAT-PMP oder PCP gefunden: UDP %1 am Router von Hand "
           "weiterleiten")
            .arg(port));
}

void PortMapper::start(quint16 port)
{
    if (!families[0].worker || port == activePort)
        return;
    activePort = port;
    familiesWithoutRouter = 0;
    for (Family &family : families)
        QMetaObject::invokeMethod(
            family.worker, [w = family.worker, port] { w->open(port); }, Qt::QueuedConnection);
}

void PortMapper::stop()
{
    if (!families[0].worker)
        return;
    activePort = 0;
    familiesClosing = int(families.size());
    for (Family &family : families)
        QMetaObject::invokeMethod(family.worker, &MappingWorker::close, Qt::QueuedConnection);
}

void PortMapper::shutdown(int timeoutMs)
{
    if (!families[0].worker)
        return;
    for (Family &family : families) {
        disconnect(family.worker, nullptr, this, nullptr);
        // What runs now ends within the bound, and so does the removal.
        family.worker->quitWithin(timeoutMs);
        // The thread ends after the removal: a quit of its own would leave
        // the queued removal unrun.
        QMetaObject::invokeMethod(
            family.worker,
            [w = family.worker, t = family.thread] {
                w->close();
                t->quit();
            },
            Qt::QueuedConnection);
    }
    // Every request is bounded, so this wait is too; a thread left running
    // would run code that the unload takes away.
    for (Family &family : families) {
        family.thread->wait();
        delete family.thread;
        family = {};
    }
    activePort = 0;
}

} // namespace portmap
