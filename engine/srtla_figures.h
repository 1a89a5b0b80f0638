#pragma once

#include "srt_control.h"

#include <QList>
#include <QString>
#include <QtGlobal>

#include <optional>

// What the engine can tell about a sender and its links from the traffic it
// relays: read once a second or so by statistics pages, never on the
// datagram path. Rates cover the latest statistics interval (about a second).

struct LinkFigures
{
    // 1 for the group's first link, counting on; never reused in a group.
    int number = 0;
    // Its source as the log writes it ("203.0.113.7:40000"): for the dock,
    // which is the streamer's own; no page shows it.
    QString address;
    qint64 bitsPerSecond = 0;
    // Datagrams and their payload bytes since the link joined, keepalives
    // included.
    quint64 packets = 0;
    quint64 bytes = 0;
    // This link's part of the group's bytes over the latest interval, 0 to 1.
    double share = 0.0;
    qint64 idleMs = 0; // since its latest datagram
    qint64 ageMs = 0;  // since it joined
    // The round trip through this link (srtla_link_rtt.h), ms; -1 until the
    // sender answered an ACK over it.
    double rttMs = -1.0;
};

struct GroupFigures
{
    // The first 6 bytes of the group id in hex, as the log names groups.
    QString shortId;
    // The SRT stream id the caller's handshake named; empty when none did.
    QString streamId;
    // The local SRT listener the group's caller goes to: a camera's port
    // (SrtlaEngine::setCameraPorts), 0 for the engine's own listener.
    quint16 listenerPort = 0;
    // That listener holds a connection with this group (it answers it).
    bool listenerHolds = false;
    // Of the groups that listener holds, the one it answered last.
    bool feedsListener = false;
    qint64 bitsPerSecond = 0;
    quint64 packets = 0;
    quint64 bytes = 0;
    qint64 uptimeMs = 0; // since its REG1
    // Since its latest SRT datagram (a dialing caller's handshakes aside);
    // -1 while it has fed nothing.
    qint64 srtIdleMs = -1;
    // Since the listener's latest word to the group's connection; -1 while
    // it has none.
    qint64 listenerIdleMs = -1;
    // The listener's latest full ACK to the caller, when one came.
    std::optional<srt::FullAck> listenerAck;
    // The most free room the listener's ACKs reported: its buffer's size
    // when the stream began. Less the latest room, what the buffer holds.
    quint32 largestAvailableBuffer = 0;
    // Sequence numbers the listener's NAKs reported lost, each counted once.
    quint64 lostPackets = 0;
    // Of those, the ones the sender did not send again before the listener
    // acknowledged past them: it played on without them.
    quint64 droppedPackets = 0;
    // Sizes of the SRT data packets the sender sent, for turning packet
    // counts into bytes: their number and payload bytes.
    quint64 dataPackets = 0;
    quint64 dataBytes = 0;
    QList<LinkFigures> links;
};
