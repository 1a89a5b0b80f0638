#pragma once

#include "request_budget.h"
#include "router_protocol.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

#include <memory>
#include <vector>

namespace portmap {

// Opens the port on the router for one address family and keeps it open
// while the router and the PC change under it. Lives on a thread of its
// own, since every request blocks. All protocols are looked for at once;
// the first in the given order that maps the port keeps it. An open
// mapping is looked at every few seconds and renewed at half its lease;
// one that the router lost, or that names an address the PC no longer
// has, is made again. While the port is not open, everything is tried
// again: every few seconds at first, then backing off to once a minute.
// Reports only what changed, in facts; the words are PortMapper's.
class MappingWorker : public QObject
{
    Q_OBJECT

public:
    // Why an open mapping no longer holds.
    enum class Loss { Silent, Restarted, Missing, Moved, Refused };
    Q_ENUM(Loss)

    MappingWorker(quint32 leaseSeconds, std::vector<std::unique_ptr<RouterProtocol>> protocols, bool ipv6);
    ~MappingWorker() override;

    // From any thread: what runs now, and every request after it, ends
    // within ms; nothing new is started.
    void quitWithin(int ms) { quit.begin(ms); }

public slots:
    void open(quint16 port);
    void close();

signals:
    // Open, open again, or open under a new public address.
    void mapped(quint16 port, const QString &protocol, const QString &address);
    // detail: the PC's new address (Moved), the router's reason (Refused).
    void lost(quint16 port, portmap::MappingWorker::Loss why, const QString &detail);
    void noPublicAddress();
    void refused(quint16 port, const QString &reason);
    // The first look after open() found no router at all.
    void nobodyAnswered(quint16 port);
    void removed(quint16 port);
    void closed();

private:
    void seek();
    void watch();
    // Whatever is open goes back, with the line that says so.
    void takeBack();
    std::vector<bool> discoverAll();
    void loseMapping(Loss why, const QString &detail);
    static QDeadlineTimer renewalFor(quint32 lifetime);
    // Says the mapping again when the router names another public address.
    void noteExternalAddress(const QString &address);
    // Says an outcome that is not a mapping, unless it was said last.
    void report(const MappingAttempt &outcome);
    void scheduleWatch();
    void retryLater();
    RequestBudget budget(int ms) const { return RequestBudget(ms, quit); }

    const quint32 lease;
    const bool ipv6;
    std::vector<std::unique_ptr<RouterProtocol>> protocols;
    QuitDeadline quit;
    quint16 port = 0;
    // The protocol that holds the port, or null.
    RouterProtocol *current = nullptr;
    QString externalAddress;
    QDeadlineTimer renewAt{QDeadlineTimer::Forever};
    // What was said last about the port; empty before the first look.
    QString lastReport;
    // Since when the port has not been open.
    QElapsedTimer unmappedSince;
    QElapsedTimer seekStarted;
    int retryMs = 0;
    QTimer timer{this};
};

} // namespace portmap
