#pragma once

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
    // stream (see listenerHolds).
    qint64 lastSrtMs = -1;
    // Since when a caller's induction has waited for the listener's
    // handshake; -1 while none waits.
    qint64 inductionSinceMs = -1;
    // The listener's port refused the group's datagrams while it waited.
    bool inductionRefused = false;
    qint64 lastInductionMs = -1;
    // Its caller was reported unanswered: the listener reopened for it is
    // its to take first.
    bool hasCallerTurn = false;
    // The listener has answered this group's caller and has not refused it
    // or shut its connection down since.
    bool listenerKnowsCaller = false;
    // The listener has answered it at some time: it never gives way to a
    // newcomer (SrtlaEngine::makeRoomForLink).
    bool listenerEverAnswered = false;
    // The listener's latest word to an established connection of this
    // group: anything but a handshake, which it sends to callers it may yet
    // refuse. -1 while it has none, or once it shut the connection down.
    qint64 listenerAnsweredMs = -1;
    // The listener holds a connection with this group, live or stalled: it
    // acknowledges a stream as it comes, and while the sender is silent it
    // sends a keepalive a second until its peer idle time-out, when it shuts
    // the connection down. What a sender sends says nothing of it: anyone
    // may send anything to the port.
    bool listenerHolds(qint64 now) const
    {
        return listenerAnsweredMs >= 0 && now - listenerAnsweredMs <= listenerQuietMs;
    }
    // Two and a half keepalive periods: a late keepalive on a busy machine
    // must not end a stream's hold on the listener.
    static constexpr qint64 listenerQuietMs = 2500;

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
};
