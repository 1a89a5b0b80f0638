#pragma once

#include "bench_clock.h"
#include "relay.h"

#include <QByteArray>
#include <QUdpSocket>

namespace bench {

// The cheapest relay Qt's sockets allow: on readyRead, readDatagram (with
// the source, which any SRTLA receiver needs) and write on a connected
// socket until the input is empty. Runs in the calling thread's event loop,
// as the engine does.
class QtRelay : public Relay
{
public:
    QtRelay();

    std::string name() const override { return "Qt relay"; }
    bool open(uint16_t listenerPort) override;
    uint16_t inputPort() const override { return input.localPort(); }
    void close() override;
    int64_t cpuNs() const override;
    pid_t threadId() const override { return owner; }
    int grantedReceiveBuffer() const override { return granted; }

private:
    pid_t owner = currentThreadId();
    void relay();

    QUdpSocket input;
    QUdpSocket output;
    QByteArray buffer;
    int granted = 0;
};

} // namespace bench
