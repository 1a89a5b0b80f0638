#pragma once

#include <QAbstractSocket>
#include <QVariant>

// Socket settings whose means differ between operating systems.
namespace socket_tuning {

// Asks for a receive buffer of `bytes` on an open socket and returns the size
// the operating system granted (which may be less, or counted differently).
int requestReceiveBuffer(QAbstractSocket &socket, int bytes);

// Bind mode that keeps a second receiver off a port already in use.
QAbstractSocket::BindMode exclusiveBindMode();

} // namespace socket_tuning
