#include "socket_tuning.h"

#include "socket_renewal_windows.h"
#include "winsock_options_windows.h"

#include <winsock2.h>

#include <limits>

#include <cstdint>

namespace socket_tuning {

bool systemHasIpv6()
{
    // Windows runs IPv6 unless it was taken out of the system, and then an
    // IPv6 socket cannot be made. Its interface list is no guide here: wine
    // lists no IPv6 address at all, yet takes IPv6 as Windows does.
    const SOCKET probe = ::socket(AF_INET6, SOCK_DGRAM, IPPROTO_UDP);
    if (probe == INVALID_SOCKET)
        return false;
    ::closesocket(probe);
    return true;
}

int requestReceiveBuffer(QAbstractSocket &socket, int bytes)
{
    // Windows grants large SO_RCVBUF values; its default is only 64 KB.
    socket.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, bytes);
    return socket.socketOption(QAbstractSocket::ReceiveBufferSizeSocketOption).toInt();
}

int socketBudget()
{
    // Windows sets no small per-process socket limit.
    return std::numeric_limits<int>::max();
}

QAbstractSocket::BindMode exclusiveBindMode()
{
    // SO_EXCLUSIVEADDRUSE: no other socket may bind the port while we hold it.
    // Not with ReuseAddressHint: Qt would set SO_REUSEADDR first, Windows then
    // refuses SO_EXCLUSIVEADDRUSE and the port is bound shared.
    return QAbstractSocket::DontShareAddress;
}

void keepErrorReports(QAbstractSocket &socket)
{
    // Windows reports a refused datagram on the next receive of the socket.
    // Where the system ends the socket over it instead (wine), it is renewed.
    new SocketRenewal(socket);
}

bool isEmptyRead(QAbstractSocket::SocketError error)
{
    // Qt's Windows read maps every failure but a refusal or a reset to
    // NetworkError; the failed call's own code is still the thread's last.
    return error == QAbstractSocket::TemporaryError
           || (error == QAbstractSocket::NetworkError && WSAGetLastError() == WSAEWOULDBLOCK);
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

void ignoreUnreachableReports(QAbstractSocket &socket, KeptReports kept)
{
    const qintptr descriptor = socket.socketDescriptor();
    if (descriptor == -1)
        return;
    const auto handle = std::uintptr_t(descriptor);
    // Qt turns port-unreachable reports on when it makes a UDP socket; this
    // runs after it. Should the system refuse, a report costs one failed
    // read, which the engine's drain loops skip.
    winsock_options::reportPortUnreachable(handle, kept == KeptReports::PortUnreachable);
    winsock_options::reportTtlExpired(handle, false);
}

} // namespace socket_tuning
