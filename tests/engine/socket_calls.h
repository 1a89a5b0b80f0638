#pragma once

// Counts the receive and poll calls of this program where they happen: the
// C library's calls are interposed (the engine's own and Qt's), so the
// engine carries nothing for the tests. Only calls on the counting thread
// count; reads only of the watched descriptor.

#include <QtGlobal>

#include <atomic>
#include <poll.h>
#include <pthread.h>
#include <vector>

struct SocketCalls
{
    pthread_t thread{};
    std::atomic<int> watched{-1};
    long wakeUps = 0;
    long wakeUpOfLastRead = -1;
    long wakeUpsWithReads = 0;
    long readsTotal = 0;
    long peeks = 0;
    int readsNow = 0;
    int failuresNow = 0;
    int mostReads = 0;
    int mostFailures = 0;
    // The descriptors of the latest poll call.
    std::vector<int> polled;

    // Counts on the calling thread from now on, `fd` only, from zero.
    void watch(int fd);
    void noteWakeUp(const pollfd *fds, nfds_t count);
    void noteRead(int fd, long result, int error, int flags);
};

extern SocketCalls socketCalls;

// The descriptors of this process's UDP sockets connected to 127.0.0.1:port.
std::vector<int> connectedUdpSockets(quint16 port);
// The first of them, or -1.
int connectedUdpSocket(quint16 port);
// The descriptor of this process's UDP socket bound to `port` and connected
// to nothing, or -1.
int boundUdpSocket(quint16 port);
