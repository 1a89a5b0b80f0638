#pragma once

#include <QObject>
#include <QString>

#include <array>

class QThread;

namespace portmap {

class MappingWorker;

// The receiver's port on the home router, opened while the receiver runs:
// start() after the receiver's start, stop() at its stop. IPv4 and IPv6
// each have a worker on a thread of their own, since everything that talks
// to the router blocks; the results come back as German log lines on the
// thread that owns the mapper, each when what is true changes. Destroying
// it takes the port back within a short bound and ends both threads.
class PortMapper : public QObject
{
    Q_OBJECT

public:
    // A lease in seconds; the port is renewed at half of what the router grants.
    explicit PortMapper(quint32 leaseSeconds = 3600, QObject *parent = nullptr);
    ~PortMapper() override;

    // Opens the port; a running mapping of another port is taken back first.
    // Looks for the router afresh either way.
    void start(quint16 port);
    // Takes the port back; stopped() follows once that is done.
    void stop();
    // Takes the port back within timeoutMs, silently, and ends the threads:
    // for unloading, which must not leave our code running.
    void shutdown(int timeoutMs = 2000);
    bool isActive() const { return activePort != 0; }

signals:
    void logMessage(const QString &line);
    // The router's own public IPv4 address, when it has one, each time it
    // is found or changes.
    void publicIpv4Found(const QString &address);
    void stopped();

private:
    struct Family
    {
        QThread *thread = nullptr;
        MappingWorker *worker = nullptr;
    };
    void connectIpv4(MappingWorker *worker);
    void connectIpv6(MappingWorker *worker);
    // Both families looked and found nobody: one line for the two.
    void familyFoundNobody(quint16 port);
    void sayRemoved(quint16 port);

    std::array<Family, 2> families;
    quint16 activePort = 0;
    int familiesWithoutRouter = 0;
    int familiesClosing = 0;
    // What a stop took back so far, said once both families are done.
    quint16 removedPort = 0;
};

} // namespace portmap
