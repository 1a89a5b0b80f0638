#pragma once

#include <cstdint>

// Plain POSIX UDP sockets on 127.0.0.1, for the parts of the benchmark that
// must not share the engine's Qt machinery.
namespace bench {

// Receive buffer every relay asks for, as the engine does for its socket, so
// that all of them get the same room from the system.
constexpr int relayReceiveBufferBytes = 8 * 1024 * 1024;

// A UDP socket bound to 127.0.0.1:port (0: any free port); -1 on failure.
int openUdp(uint16_t port = 0);
void closeUdp(int fd);
uint16_t localPort(int fd);
bool connectUdp(int fd, uint16_t port);
// Asks for `bytes` of receive buffer, beyond net.core.rmem_max when the
// process may; returns what the system reports as granted.
int requestReceiveBuffer(int fd, int bytes);
void setReceiveTimeout(int fd, int milliseconds);

// A relay's two sockets: `input` where the senders send, with the relays'
// receive buffer, and `output` connected to the listener. Returns the receive
// buffer granted, or -1 (both closed) on failure.
int openRelaySockets(uint16_t listenerPort, int &input, int &output);
void closeRelaySockets(int &input, int &output);

// Datagrams the system dropped at the UDP socket bound to `port` (any local
// address), from /proc/net/udp; -1 when there is no such socket.
int64_t socketDrops(uint16_t port);

} // namespace bench
