#pragma once

#include <QAbstractSocket>
#include <QStringList>
#include <QVariant>

// Socket settings whose means differ between operating systems.
namespace socket_tuning {

// Asks for a receive buffer of `bytes` on an open socket and returns the size
// the operating system granted (which may be less, or counted differently).
int requestReceiveBuffer(QAbstractSocket &socket, int bytes);

// How many sockets the process may open for its own use without starving
// the rest of the host process of descriptors.
int socketBudget();

// Whether the SRTLA socket may take IPv6 senders as well.
bool systemHasIpv6();

// Bind mode that keeps a second receiver off a port already in use.
QAbstractSocket::BindMode exclusiveBindMode();

// Makes a connected UDP socket keep each error the network reports for it
// (the peer's port refused a datagram) until takePendingErrors collects it,
// and keeps the socket reading on after such an error.
void keepErrorReports(QAbstractSocket &socket);

// True when the error a socket reported for a read only means that nothing
// was waiting: Qt calls that a temporary error, except on Windows, where it
// reports such a read as a network error ("Unable to receive a message").
// Call from the socket's errorOccurred.
bool isEmptyRead(QAbstractSocket::SocketError error);

// Takes the errors the system holds for a socket and returns their texts,
// oldest first. Qt's own reads of a UDP socket swallow them.
QStringList takePendingErrors(QAbstractSocket &socket);

// ICMP reports about a UDP socket's own datagrams that may still fail its
// next receive: Windows delivers "port unreachable" and "TTL expired" that
// way, even on a socket with many peers.
enum class KeptReports { None, PortUnreachable };

// Stops those reports from failing the socket's receives, all of them or all
// but "port unreachable". Call after bind or connect; failures are ignored.
void ignoreUnreachableReports(QAbstractSocket &socket, KeptReports kept = KeptReports::None);

} // namespace socket_tuning
