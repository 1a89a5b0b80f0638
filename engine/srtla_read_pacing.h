#pragma once

#include <QtGlobal>

// How long the SRTLA socket's next wake-up may wait once a read has emptied
// it. At a stream's rate a wake-up of the user-interface thread mostly finds
// a single datagram, and the wake-up costs more than the datagram; waiting
// for the next few to arrive reads them together. The wait follows the
// stream: a few times the time between its datagrams, never more than two
// milliseconds, which SRT's latency of hundreds of milliseconds does not
// notice, and none for a trickle that would not fill it. Traffic that waits
// for the receiver's answers (registrations, handshakes) finds one datagram
// per wait and would only be slowed: once waits stop gathering several,
// they are tried only now and then.
class ReadPacing
{
public:
    static constexpr int longestHoldUs = 2000;

    // After a read at `nowUs` that took `datagrams` and left the socket
    // empty: how long the next wake-up may wait, in microseconds; 0 for at
    // once.
    int holdAfterRead(qint64 nowUs, int datagrams);
    // The socket was not left empty (a flood, an error report): wake up at
    // once, and count the time from here.
    void readInterrupted(qint64 nowUs);
    void reset();

private:
    qint64 lastReadUs = -1;
    // The stream's recent time between datagrams, smoothed; -1 before the
    // second read.
    double gapUs = -1;
    // Datagrams the recent waits gathered, smoothed; until the first waits
    // tell otherwise, a stream is taken to gather a few.
    double gathered = 3;
    bool held = false;
    int readsSinceTry = 0;
};
