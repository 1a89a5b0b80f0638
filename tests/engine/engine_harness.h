#pragma once

#include "srt_control.h"
#include "srtla_engine.h"
#include "srtla_sender.h"
#include "test_network.h"

#include <QSignalSpy>
#include <QStringList>

#include <initializer_list>
#include <memory>

// An engine started on a free port, a stand-in SRT listener it forwards to,
// and senders that talk to it from loopback addresses of their own.
class EngineHarness
{
public:
    EngineHarness();

    bool start();
    // Started towards another SRT listener than `listener`.
    bool startTowards(quint16 srtPort);
    QStringList logs() const;
    QStringList logsStartingWith(const QString &prefix) const;
    bool waitForLog(const QString &line, int timeoutMs = 2000) const;

    // A sender with `links` links, each on its own address 127.0.0.(2 + i),
    // its group registered and every link joined.
    std::unique_ptr<SrtlaSender> connectedSender(int links, const QByteArray &key = SrtlaSender::randomKey());
    // The same, its links from the given local addresses, one link each.
    std::unique_ptr<SrtlaSender> connectedSenderFrom(const QList<QHostAddress> &locals,
                                                     const QByteArray &key = SrtlaSender::randomKey());
    // A sender whose links reach the engine over the family of their own
    // address: 127.0.0.1 or ::1.
    std::unique_ptr<SrtlaSender> sender() const;
    // The group's SRT caller dials over `link` and the stand-in listener
    // answers it: only from then on does the engine forward the group's
    // other traffic. The caller sends a conclusion, a connection request
    // that leaves the engine's caller watch out of it. Waits until the
    // answer reached the sender, then takes the request out of the
    // listener's inbox and the answer out of the link's, so that a test
    // sees its own traffic there; the engine's counts include both. Returns
    // the port the listener's answers go to, 0 if the request or the answer
    // got lost.
    quint16 admit(SrtlaSender &sender, int link = 0);
    // Admits the group's caller over `link`, sends `datagram` over it and
    // waits until the listener has it: the port the listener's answers go
    // to, 0 if anything got lost.
    quint16 openGroupSocket(SrtlaSender &sender, int link, const QByteArray &datagram);

    SrtlaEngine engine;
    UdpPeer listener;
    quint16 port = 0;
    QSignalSpy logSpy;
};

// An SRT data packet of `size` bytes with the given sequence number.
QByteArray srtData(quint32 sequence, int size = 1316);
// An SRT control packet of the given control type.
QByteArray srtControl(quint16 controlType, int size = 16);
// The socket id the harness's callers name in their handshakes; the
// listener addresses everything it sends a caller's connection to it.
constexpr quint32 harnessCallerSocket = 0x1234;
// A control packet of the listener to the harness's caller.
QByteArray srtToCaller(srt::ControlType type, int size = 16);
// SRT control packets as the listener sends them, to the caller's socket
// (a caller's own go to the listener's, which the engine does not read): a full ACK (nothing but the first four fields when `light`), a NAK
// of 32-bit words (a range's start with its top bit set).
QByteArray srtFullAck(quint32 rttUs, quint32 rttVarianceUs, quint32 availableBuffer, quint32 packetsPerSecond,
                      quint32 capacity, quint32 bytesPerSecond);
QByteArray srtNak(std::initializer_list<quint32> numbers);
// A caller's handshake to socket id 0 (version 5), then `extensions`.
QByteArray srtHandshake(srt::HandshakeType type, const QByteArray &extensions = {});
// The listener's handshake to the caller's socket 0x1234: its answer (the
// type the caller sent) or a refusal (a reason code from 1000 on).
QByteArray srtListenerHandshake(srt::HandshakeType type);
// An extension of a handshake: type, length in words, content.
QByteArray srtExtension(quint16 type, const QByteArray &content);
// The SID extension as callers send it: the text in 32-bit words, the bytes
// of each in reverse order, the last padded with zeros.
QByteArray srtStreamIdExtension(const QByteArray &text);
// HSREQ as callers send it before their SID.
QByteArray srtHandshakeRequest();

// The first 6 bytes of a key as the engine names groups in its log.
QString shortId(const QByteArray &key);
