#pragma once

#include <QAbstractSocket>
#include <QStringList>
#include <QVariant>

// Socket settings whose means differ between operating systems.
namespace socket_tuning {

// Asks for a receive buffer of `bytes` on an open socket and returns the size
// the operating system granted (which may be less, or counted differently).
int requestReceiveBuffer(QAbstractSocket &socket, int bytes);

// Bind mode that keeps a second receiver off a port already in use.
QAbstractSocket::BindMode exclusiveBindMode();

// Makes a connected UDP socket keep each error the network reports for it
// (the peer's port refused a datagram) until takePendingErrors collects it.
void keepErrorReports(QAbstractSocket &socket);

// Takes the errors the system holds for a socket and returns their texts,
// oldest first. Qt's own reads of a UDP socket swallow them.
QStringList takePendingErrors(QAbstractSocket &socket);

} // namespace socket_tuning
