/*
 * Builds and recognises the benchmark's packets. Data packets carry a stamp behind the SRT header,
 * from which the listener tells run and latency; the handshake pair lets a link connect without a
 * real SRT library. Header fields are big-endian, the stamp is not.
 */
#include "datagram_format.h"

#include <cstring>
#include <iterator>

namespace bench {

namespace {

void putBe32(char *at, uint32_t value)
{
    at[0] = char(value >> 24);
    at[1] = char(value >> 16);
    at[2] = char(value >> 8);
    at[3] = char(value);
}

} // namespace

double datagramsPerSecond(double megabitsPerSecond)
{
    // At 20 Mbit/s: 20,000,000 / 10,656 bits gives about 1877 datagrams a second.
    return megabitsPerSecond * 1e6 / (datagramBytes * 8.0);
}

double megabitsPerSecond(double datagramsPerSecond)
{
    return datagramsPerSecond * datagramBytes * 8.0 / 1e6;
}

void fillDatagram(char *buffer, uint32_t sequence, const Stamp &stamp)
{
    // Bit 31 clear: an SRT data packet, which the engine acknowledges.
    putBe32(buffer, sequence & 0x7fffffffu);
    // The two top bits mark a message that fits one packet; the message number has the low 26
    // bits.
    putBe32(buffer + 4, 0xc0000000u | (sequence & 0x03ffffffu));
    // Microseconds cut to 32 bits, so the field wraps after about 71 minutes; latency uses the
    // full stamp instead.
    putBe32(buffer + 8, uint32_t(stamp.sentNs / 1000));
    putBe32(buffer + 12, 0x5b5b5b5bu);
    // Host order: only this program reads it back.
    std::memcpy(buffer + srtHeaderBytes, &stamp, sizeof stamp);
}

std::vector<char> connectionRequest()
{
    std::vector<char> request(connectionRequestBytes, '\0');
    // Four header words, then the handshake body. Word 10, at byte 40, is the socket id that
    // answerTo() copies.
    const uint32_t words[] = {0x80000000u, 0u, 0u, 0u, 5u, 5u, 0x100u, 1500u, 8192u, 0xffffffffu, 0x5e4du, 0u};
    for (size_t i = 0; i < std::size(words); ++i)
        putBe32(request.data() + 4 * i, words[i]);
    return request;
}

bool isConnectionRequest(const char *buffer, size_t size)
{
    static const char toSocketZero[4] = {};
    // The size is compared first, so shorter input is never read past its end.
    return size == connectionRequestBytes && uint8_t(buffer[0]) == 0x80 && buffer[1] == 0
           && std::memcmp(buffer + 12, toSocketZero, 4) == 0;
}

std::vector<char> answerTo(const char *request)
{
    std::vector<char> answer(request, request + connectionRequestBytes);
    // The caller's socket id, from the handshake's body.
    std::memcpy(answer.data() + 12, request + srtHeaderBytes + 24, 4);
    return answer;
}

bool readStamp(const char *buffer, size_t size, Stamp &stamp)
{
    if (size < srtHeaderBytes + sizeof stamp)
        return false;
    std::memcpy(&stamp, buffer + srtHeaderBytes, sizeof stamp);
    return true;
}

} // namespace bench
