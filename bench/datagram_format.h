#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The test traffic: SRT data packets of 1332 bytes in all (16-byte SRT
// header, 1316 bytes of payload, as SRT carries 7 MPEG-TS packets), whose
// payload starts with a stamp the listener reads back.
namespace bench {

constexpr int datagramBytes = 1332;
constexpr int srtHeaderBytes = 16;

struct Stamp
{
    uint32_t run = 0;
    uint32_t path = 0;
    int64_t sentNs = 0;
};

// Rates count whole UDP payloads (the 1332 bytes), not IP or UDP headers.
double datagramsPerSecond(double megabitsPerSecond);
double megabitsPerSecond(double datagramsPerSecond);

void fillDatagram(char *buffer, uint32_t sequence, const Stamp &stamp);
bool readStamp(const char *buffer, size_t size, Stamp &stamp);

// A caller's conclusion handshake to socket id 0, the connection request a
// sender's caller dials with, of connectionRequestBytes.
constexpr size_t connectionRequestBytes = 64;
std::vector<char> connectionRequest();
bool isConnectionRequest(const char *buffer, size_t size);
// The listener's answer to it: the same handshake, to the caller's socket.
std::vector<char> answerTo(const char *request);

} // namespace bench
