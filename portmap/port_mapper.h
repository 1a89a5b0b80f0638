#pragma once

#include <QObject>
#include <QString>

class QThread;

namespace portmap {

class MappingWorker;

// The receiver's port on the home router, opened while the receiver runs:
// start() after the receiver's start, stop() at its stop. Everything that
// talks to the router runs on a thread of its own; the results come back
// as German log lines on the thread that owns the mapper. Destroying it
// takes the port back, waiting for that a short, bounded time.
class PortMapper : public QObject
{
    Q_OBJECT

public:
    // A lease in seconds; the port is renewed at half of what the router grants.
    explicit PortMapper(quint32 leaseSeconds = 3600, QObject *parent = nullptr);
    ~PortMapper() override;

    // Opens the port; a running mapping of another port is taken back first.
    void start(quint16 port);
    // Takes the port back; stopped() follows once that is done.
    void stop();
    // Takes the port back within timeoutMs, silently: for unloading.
    void shutdown(int timeoutMs = 2000);
    bool isActive() const { return activePort != 0; }

signals:
    void logMessage(const QString &line);
    // The router's own public IPv4 address, when it has one.
    void publicIpv4Found(const QString &address);
    void stopped();

private:
    QThread *thread = nullptr;
    MappingWorker *worker = nullptr;
    quint16 activePort = 0;
};

} // namespace portmap
