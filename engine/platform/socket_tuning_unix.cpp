#include "socket_tuning.h"

#include <sys/socket.h>

namespace socket_tuning {

int requestReceiveBuffer(QAbstractSocket &socket, int bytes)
{
#ifdef SO_RCVBUFFORCE
    // Linux caps SO_RCVBUF at net.core.rmem_max (about 208 KB by default);
    // a privileged process may go beyond it.
    const auto fd = int(socket.socketDescriptor());
    if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
        socket.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, bytes);
#else
    socket.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, bytes);
#endif
    return socket.socketOption(QAbstractSocket::ReceiveBufferSizeSocketOption).toInt();
}

QAbstractSocket::BindMode exclusiveBindMode()
{
    // SO_REUSEADDR would let a second UDP socket bind the same port here and
    // quietly take a share of the senders' datagrams.
    return QAbstractSocket::DontShareAddress;
}

} // namespace socket_tuning
