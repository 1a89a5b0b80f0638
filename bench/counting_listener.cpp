/*
 * Receives what a relay forwards, first as the peer that answers connection requests, then as a
 * counter on its own thread. Both read the same socket, so requests are answered only between
 * runs. The loop alone writes the result, which is handed over after the join; the atomics beside
 * it let other threads watch progress meanwhile.
 */
#include "counting_listener.h"

#include "bench_clock.h"
#include "datagram_format.h"
#include "udp_socket.h"

#include <sys/socket.h>

#include <array>

namespace bench {

namespace {

constexpr int batchLimit = 64;
constexpr int pollMs = 20;
// More room than any relay has, so that a burst after a stall is lost, if
// at all, in the relay and not here.
constexpr int listenerBufferBytes = 32 * 1024 * 1024;

} // namespace

CountingListener::CountingListener() : fd(openUdp())
{
    if (fd < 0)
        return;
    granted = requestReceiveBuffer(fd, listenerBufferBytes);
    setReceiveTimeout(fd, pollMs);
}

CountingListener::~CountingListener()
{
    if (thread.joinable())
        end();
    closeUdp(fd);
}

uint16_t CountingListener::port() const
{
    return localPort(fd);
}

bool CountingListener::answerCaller(int timeoutMs)
{
    // Looked at between receives, so the wait can overrun by about one receive timeout of 20 ms.
    const int64_t deadline = monotonicNs() + int64_t(timeoutMs) * 1000000;
    std::array<char, 2048> buffer{};
    while (monotonicNs() < deadline) {
        sockaddr_storage source{};
        socklen_t sourceSize = sizeof source;
        // The receive timeout ends each wait; what is not a request is left over
        // from an earlier run.
        const ssize_t got = ::recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr *>(&source),
                                       &sourceSize);
        if (got <= 0 || !isConnectionRequest(buffer.data(), size_t(got)))
            continue;
        const std::vector<char> answer = answerTo(buffer.data());
        return ::sendto(fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr *>(&source), sourceSize)
               == ssize_t(answer.size());
    }
    return false;
}

void CountingListener::begin(uint32_t run, size_t expected)
{
    // A run still going is ended here and its result dropped.
    if (thread.joinable())
        end();
    result = Result{};
    // An eighth to spare, so the vector need not grow during the run: 8000 expected reserves 9000.
    result.latenciesNs.reserve(expected + expected / 8);
    count = 0;
    // Silence is measured from here until the first arrival, not from the previous run's last one.
    lastNs = monotonicNs();
    stopping = false;
    thread = std::thread([this, run] { loop(run); });
}

CountingListener::Result CountingListener::end()
{
    stopping = true;
    if (thread.joinable())
        thread.join();
    // Moved only after the join, when the loop can no longer write to it.
    return std::move(result);
}

void CountingListener::loop(uint32_t run)
{
    std::array<std::array<char, 2048>, batchLimit> buffers{};
    std::array<iovec, batchLimit> parts{};
    std::array<mmsghdr, batchLimit> messages{};
    for (size_t i = 0; i < batchLimit; ++i) {
        parts[i] = iovec{buffers[i].data(), buffers[i].size()};
        messages[i].msg_hdr.msg_iov = &parts[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    while (!stopping.load(std::memory_order_relaxed)) {
        // Blocks for the first datagram only, then takes what is queued already, up to 64.
        const int got = ::recvmmsg(fd, messages.data(), batchLimit, MSG_WAITFORONE, nullptr);
        if (got <= 0)
            continue; // the receive timeout: look at the stop flag
        // One arrival time serves the whole batch, so later datagrams in it are not charged for
        // the handling of earlier ones.
        const int64_t now = monotonicNs();
        uint64_t mine = 0;
        for (size_t i = 0; i < size_t(got); ++i) {
            Stamp stamp;
            // Late datagrams of an earlier run must not add to this run's count or latencies.
            if (!readStamp(buffers[i].data(), messages[i].msg_len, stamp) || stamp.run != run) {
                ++result.stale;
                continue;
            }
            result.latenciesNs.push_back(now - stamp.sentNs);
            ++mine;
        }
        result.received += mine;
        count.fetch_add(mine, std::memory_order_relaxed);
        lastNs.store(now, std::memory_order_relaxed);
    }
}

} // namespace bench
