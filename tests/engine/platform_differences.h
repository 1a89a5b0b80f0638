#pragma once

#include <QtGlobal>

// What a test may change or assume about the system it runs on, where the
// operating systems (and wine, which runs the Windows build here) differ.

// Lowers the process's descriptor limit to `count` until the object goes.
// applied() is false where the system sets no such per-process limit.
class DescriptorLimit
{
public:
    explicit DescriptorLimit(int count);
    ~DescriptorLimit();
    DescriptorLimit(const DescriptorLimit &) = delete;
    DescriptorLimit &operator=(const DescriptorLimit &) = delete;

    bool applied() const { return applied_; }

private:
    unsigned long long saved_ = 0;
    bool applied_ = false;
};

// True when this process is granted any receive buffer it asks for: Linux caps
// an unprivileged one at the system's maximum, Windows caps none.
bool receiveBufferUncapped();

// The bytes the engine counts for a datagram of `length` that is longer than
// its read slots: Linux tells a cut datagram's true length, Windows only
// that it did not fit, which the engine counts as one byte over the slot.
quint64 countedBytesOfOversizedDatagram(int length);

// True when a datagram refused by the peer's closed port (ICMP "port
// unreachable") is reported on the socket, as Linux and Windows do. Wine
// reports none.
bool udpRefusalsReported();
