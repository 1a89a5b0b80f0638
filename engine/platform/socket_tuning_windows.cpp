#include "socket_tuning.h"

namespace socket_tuning {

int requestReceiveBuffer(QAbstractSocket &socket, int bytes)
{
    // Windows grants large SO_RCVBUF values; its default is only 64 KB.
    socket.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, bytes);
    return socket.socketOption(QAbstractSocket::ReceiveBufferSizeSocketOption).toInt();
}

QAbstractSocket::BindMode exclusiveBindMode()
{
    // SO_EXCLUSIVEADDRUSE: no other socket may bind the port while we hold it.
    return QAbstractSocket::DontShareAddress | QAbstractSocket::ReuseAddressHint;
}

} // namespace socket_tuning
