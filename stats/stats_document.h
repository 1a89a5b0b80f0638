#pragma once

#include "srtla_figures.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QJsonObject>
#include <QString>

class SrtlaEngine;

namespace stats {

// The statistics page's JSON document (compact, UTF-8) for what `engine`
// relays now, in the shape SRT servers publish: {"publishers": {...},
// "status": "ok"}. The group feeding the engine's own listener is published
// under `feedKey` (the dock's stream id) when that is not empty, and the
// group feeding each camera's listener under the camera's stream id
// (SrtlaEngine::setCameraPorts). A group whose caller named another SRT
// stream id is published under it too. No sender, no publisher.
QByteArray document(const SrtlaEngine &engine, const QString &feedKey);
// The same from figures as SrtlaEngine::figures() gives them, with the
// cameras' ports by their stream ids.
QByteArray document(QList<GroupFigures> figures, const QString &feedKey, const QHash<QString, quint16> &cameras);

// One publisher's object. Its readers parse strictly: every member is
// always there, and the integer ones are written as integers.
//   bitrate        integer, kbit/s the sender sent over the latest second
//   rtt            number, ms, the listener's round-trip time to the sender
//   uptime         integer, s since the sender registered
//   mbpsRecvRate   number, what the listener receives, Mbit/s: all the
//                  sender sends, through the engine
//   mbpsBandwidth  number, the link capacity the listener estimates, Mbit/s
//   msRcvBuf       integer, ms of stream in the listener's buffer: the
//                  packets it holds (its largest free room reported less
//                  the latest) at the rate they come
//   pktRcvLoss     integer, packets the listener reported lost
//   bytesRcvLoss   integer, their bytes (at the stream's mean packet size)
//   pktRcvDrop, dropped_pkts  integer, lost packets the listener played on
//                  without: the sender did not send them again in time
//   bytesRcvDrop   integer, their bytes (at the stream's mean packet size)
//   rttVar         number, ms, the round-trip time's variance
//   group          string, the group's short id as in the log
//   links          array, per link: link (its number in the group),
//                  bitrate (kbit/s), packets, bytes, share (0 to 1 of the
//                  group's bytes), idle (s since its latest datagram, a
//                  number), age (integer s) and rtt (ms through this
//                  link, a number; -1 until measured)
// The listener's figures are 0 until its first full ACK.
QJsonObject publisher(const GroupFigures &figures);

} // namespace stats
