#pragma once

#include "srtla_engine.h"
#include "srtla_sender.h"
#include "test_network.h"

#include <QSignalSpy>
#include <QStringList>

#include <memory>

// An engine started on a free port, a stand-in SRT listener it forwards to,
// and senders that talk to it from loopback addresses of their own.
class EngineHarness
{
public:
    EngineHarness();

    bool start();
    QStringList logs() const;
    QStringList logsStartingWith(const QString &prefix) const;
    bool waitForLog(const QString &line, int timeoutMs = 2000) const;

    // A sender with `links` links, each on its own address 127.0.0.(2 + i),
    // its group registered and every link joined.
    std::unique_ptr<SrtlaSender> connectedSender(int links, const QByteArray &key = SrtlaSender::randomKey());
    std::unique_ptr<SrtlaSender> sender() const;

    SrtlaEngine engine;
    UdpPeer listener;
    quint16 port = 0;
    QSignalSpy logSpy;
};

// An SRT data packet of `size` bytes with the given sequence number.
QByteArray srtData(quint32 sequence, int size = 1316);
// An SRT control packet of the given control type.
QByteArray srtControl(quint16 controlType, int size = 16);
// The first 6 bytes of a key as the engine names groups in its log.
QString shortId(const QByteArray &key);
