#include "datagram_format.h"

#include <cstring>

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
    putBe32(buffer + 4, 0xc0000000u | (sequence & 0x03ffffffu));
    putBe32(buffer + 8, uint32_t(stamp.sentNs / 1000));
    putBe32(buffer + 12, 0x5b5b5b5bu);
    // Host order: only this program reads it back.
    std::memcpy(buffer + srtHeaderBytes, &stamp, sizeof stamp);
}

bool readStamp(const char *buffer, size_t size, Stamp &stamp)
{
    if (size < srtHeaderBytes + sizeof stamp)
        return false;
    std::memcpy(&stamp, buffer + srtHeaderBytes, sizeof stamp);
    return true;
}

} // namespace bench
