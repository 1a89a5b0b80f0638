/*
 * Plays the senders' side of the handshake over the bench's own sockets, blocking, one group after
 * another. Both entry points send a request and wait for an answer of the expected type and size,
 * trying again a few times, and give up at the first group or link that stays unanswered.
 */
#include "sender_registration.h"

#include "datagram_format.h"

#include <poll.h>
#include <sys/socket.h>

#include <cstring>
#include <random>
#include <vector>

namespace bench {

namespace {

constexpr int answerTimeoutMs = 1000;
constexpr int attempts = 3;
constexpr size_t fieldBytes = 256;
constexpr size_t keyBytes = 128;

// Builds a fixed 258 bytes: the type, high byte first (0x9201 becomes 0x92, 0x01), then the field,
// zero-filled when shorter. `fieldSize` must not exceed fieldBytes.
std::vector<char> packet(uint16_t type, const char *field, size_t fieldSize)
{
    std::vector<char> bytes(2 + fieldBytes, '\0');
    bytes[0] = char(type >> 8);
    bytes[1] = char(type & 0xff);
    std::memcpy(bytes.data() + 2, field, fieldSize);
    return bytes;
}

uint16_t typeOf(const char *bytes)
{
    // Without the unsigned casts, a low byte of 0x80 or more could sign-extend and overwrite the
    // high byte.
    return uint16_t((uint8_t(bytes[0]) << 8) | uint8_t(bytes[1]));
}

// Waits for an answer of `type` and `size`, skipping whatever else arrives
// (acknowledgements of an earlier run).
bool awaitAnswer(int fd, uint16_t type, size_t size, std::vector<char> &answer)
{
    // Back to full size each time, as an earlier success shrank the buffer to its answer.
    answer.assign(2048, '\0');
    pollfd waiting{fd, POLLIN, 0};
    // The timeout starts anew after each datagram skipped, so it limits the silence, not the whole
    // wait.
    while (::poll(&waiting, 1, answerTimeoutMs) > 0) {
        const ssize_t got = ::recv(fd, answer.data(), answer.size(), MSG_DONTWAIT);
        // The size is compared first: a failed recv() gives -1, matches nothing and leads back to
        // poll().
        if (got == ssize_t(size) && typeOf(answer.data()) == type) {
            answer.resize(size);
            return true;
        }
    }
    return false;
}

bool sent(int fd, const std::vector<char> &request)
{
    return ::send(fd, request.data(), request.size(), 0) == ssize_t(request.size());
}

// Sends `request` and waits for its answer.
bool exchange(int fd, const std::vector<char> &request, uint16_t type, size_t size, std::vector<char> &answer)
{
    // With no answer at all, this takes three waits of 1000 ms, about 3 s.
    for (int attempt = 0; attempt < attempts; ++attempt) {
        if (sent(fd, request) && awaitAnswer(fd, type, size, answer))
            return true;
    }
    return false;
}

} // namespace

std::string registerPaths(const PathSockets &paths)
{
    std::mt19937_64 random{std::random_device{}()};
    const int perGroup = paths.shape().pathsPerGroup;
    std::vector<char> answer;
    for (int group = 0; group < paths.shape().groups; ++group) {
        char key[keyBytes];
        for (char &byte : key)
            byte = char(random() & 0xff);
        const int first = group * perGroup;
        if (!exchange(paths.fd(first), packet(0x9200, key, keyBytes), 0x9201, 2 + fieldBytes, answer))
            return "no REG2 for group " + std::to_string(group);
        // Copied out before the loop, because each exchange below overwrites `answer`. The 2 skips
        // the type and leaves the 256-byte field to send back on every link, the first included.
        const std::vector<char> join = packet(0x9201, answer.data() + 2, fieldBytes);
        for (int path = first; path < first + perGroup; ++path) {
            if (!exchange(paths.fd(path), join, 0x9202, 2, answer))
                return "no REG3 for link " + std::to_string(path);
        }
    }
    return {};
}

std::string dialPaths(const PathSockets &paths, CountingListener &sink)
{
    const std::vector<char> request = connectionRequest();
    const int perGroup = paths.shape().pathsPerGroup;
    std::vector<char> answer;
    for (int group = 0; group < paths.shape().groups; ++group) {
        const int fd = paths.fd(group * perGroup);
        bool answered = false;
        for (int attempt = 0; attempt < attempts && !answered; ++attempt) {
            // The order matters: the sink answers on this same thread, so the request must be sent
            // before it and the link read after it. A step that fails skips the rest and uses up
            // one attempt.
            answered = sent(fd, request) && sink.answerCaller(answerTimeoutMs)
                       && awaitAnswer(fd, 0x8000, request.size(), answer);
        }
        if (!answered)
            return "no answer to the caller of group " + std::to_string(group);
    }
    return {};
}

} // namespace bench
