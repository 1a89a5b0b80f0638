#include "port_mapper.h"

#include "mapping_worker.h"

#include <QDeadlineTimer>
#include <QThread>

namespace portmap {

PortMapper::PortMapper(quint32 leaseSeconds, QObject *parent)
    : QObject(parent), thread(new QThread), worker(new MappingWorker(leaseSeconds))
{
    thread->setObjectName(QStringLiteral("Tavirel port mapping"));
    worker->moveToThread(thread);
    // The worker ends on its own thread, as it lived; a thread that outlived
    // the shutdown wait cleans up after itself.
    connect(
        thread, &QThread::finished, worker, [w = worker] { delete w; }, Qt::DirectConnection);

    connect(worker, &MappingWorker::forwarded, this,
            [this](quint16 port, const QString &protocol, const QString &address) {
                emit logMessage(
                    tr("NETZWERK | Router: UDP %1 weitergeleitet (%2), von außen erreichbar unter %3:%1")
                        .arg(QString::number(port), protocol, address));
                emit publicIpv4Found(address);
            });
    connect(worker, &MappingWorker::pinholeOpened, this, [this](quint16 port, const QString &address) {
        emit logMessage(tr("NETZWERK | IPv6: UDP %1 am Router freigegeben, erreichbar unter [%2]:%1")
                            .arg(QString::number(port), address));
    });
    connect(worker, &MappingWorker::noPublicIpv4, this, [this] {
        emit logMessage(
            tr("NETZWERK | Keine öffentliche IPv4-Adresse (Carrier-NAT oder DS-Lite): in der App die "
               "IPv6-Adresse oder einen DynDNS-Namen verwenden"));
    });
    connect(worker, &MappingWorker::noRouter, this, [this](quint16 port) {
        emit logMessage(
            tr("NETZWERK | Kein Router mit UPnP, NAT-PMP oder PCP gefunden: UDP %1 am Router von Hand "
               "weiterleiten")
                .arg(port));
    });
    connect(worker, &MappingWorker::refused, this, [this](quint16 port, const QString &reason) {
        emit logMessage(tr("NETZWERK | Router lehnt die Weiterleitung von UDP %1 ab: %2")
                            .arg(QString::number(port), reason));
    });
    connect(worker, &MappingWorker::removed, this, [this](quint16 port) {
        emit logMessage(tr("NETZWERK | Router-Freigabe für UDP %1 entfernt").arg(port));
    });
    connect(worker, &MappingWorker::closed, this, &PortMapper::stopped);
    thread->start();
}

PortMapper::~PortMapper()
{
    shutdown();
}

void PortMapper::start(quint16 port)
{
    if (!worker || port == activePort)
        return;
    activePort = port;
    QMetaObject::invokeMethod(
        worker, [w = worker, port] { w->open(port); }, Qt::QueuedConnection);
}

void PortMapper::stop()
{
    if (!worker)
        return;
    activePort = 0;
    QMetaObject::invokeMethod(worker, &MappingWorker::close, Qt::QueuedConnection);
}

void PortMapper::shutdown(int timeoutMs)
{
    if (!worker)
        return;
    disconnect(worker, nullptr, this, nullptr);
    // What is still to be asked is skipped; what is open is taken back.
    worker->cancel();
    // The thread ends after the removal: a quit of its own would leave the
    // queued removal unrun.
    QMetaObject::invokeMethod(
        worker,
        [w = worker, t = thread] {
            w->close();
            t->quit();
        },
        Qt::QueuedConnection);
    worker = nullptr;
    activePort = 0;
    if (thread->wait(QDeadlineTimer(timeoutMs))) {
        delete thread;
    } else {
        // A router that stalls a request must not stall OBS's exit: the
        // thread finishes on its own and is deleted then.
        connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    }
    thread = nullptr;
}

} // namespace portmap
