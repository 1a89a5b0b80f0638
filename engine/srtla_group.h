#pragma once

#include "srtla_caller_session.h"
#include "srtla_engine.h"
#include "srtla_listener_report.h"
#include "srtla_records.h"

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QUdpSocket>

#include <memory>

// A group's socket towards the local SRT listener.
class SrtlaEngine::SrtSocket : public QUdpSocket
{
public:
    ~SrtSocket() override;

    QByteArray groupId;
};

// One sender and the links it bonds.
struct Group
{
    QByteArray id;
    QByteArray senderKey;
    Endpoint registeredFrom;
    QHash<Endpoint, Path> paths;
    Endpoint lastAddress;
    bool hasLastAddress = false;
    // When its id was issued (the engine's clock, microseconds): of two
    // groups of one sender, or registered from one endpoint, the later
    // one stays.
    qint64 issuedUs = 0;
    qint64 lastActivityMs = 0;
    // The latest SRT datagram from the sender, SRTLA keepalives and a
    // dialing caller's handshakes aside; a figure, not a sign of a live
    // stream (see CallerSession::holds).
    qint64 lastSrtMs = -1;
    // Its SRT caller and the local SRT listener: what passes, who is
    // waiting, who holds the listener.
    CallerSession caller;

    // With cameras: puts the caller through to the listener its stream id
    // names, which listenerPort then holds (0: the engine's own).
    std::unique_ptr<SrtStreamRoute> route;
    quint16 listenerPort = 0;

    std::unique_ptr<SrtlaEngine::SrtSocket> srtSocket;
    // The socket's key in the engine's watch; 0 while it is not watched.
    quint64 watchKey = 0;

    // For the statistics page (srtla_figures.cpp).
    qint64 createdMs = 0;
    int linksJoined = 0;
    // Every datagram of its links; SRT data packets apart, for their size.
    Tally traffic;
    quint64 dataPackets = 0;
    quint64 dataBytes = 0;
    // The stream id of the caller's latest conclusion handshake.
    QString streamId;
    // Noted while routing the listener's answers, which sees the group as
    // const: figures, not part of its state.
    mutable ListenerReport listenerReport;
    // When the listener's full ACKs went to the sender, for the links'
    // round trips.
    mutable AckTimes ackTimes;
};
