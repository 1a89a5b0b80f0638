#include "socket_tuning.h"

#include <winsock2.h>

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

void keepErrorReports(QAbstractSocket &)
{
    // Windows reports a refused datagram on the next receive of the socket.
}

QStringList takePendingErrors(QAbstractSocket &socket)
{
    int error = 0;
    int size = sizeof error;
    const auto handle = SOCKET(socket.socketDescriptor());
    if (handle == INVALID_SOCKET
        || ::getsockopt(handle, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&error), &size) != 0 || error == 0)
        return {};
    return {qt_error_string(error)};
}

} // namespace socket_tuning
