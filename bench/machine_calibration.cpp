/*
 * Times three kernel operations in rounds on one thread: a bare system call, a loopback send and a
 * loopback receive. Each round fills the receiver's queue completely before emptying it, so the
 * two directions are timed apart, and the medians over the rounds are returned.
 */
#include "machine_calibration.h"

#include "bench_clock.h"
#include "datagram_format.h"
#include "stats.h"
#include "udp_socket.h"

#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <vector>

namespace bench {

namespace {

constexpr int syscalls = 100000;
// Fits the receive buffer, so that nothing is dropped between the halves.
constexpr int datagrams = 2000;
constexpr int rounds = 5;

} // namespace

MachineCalibration calibrateMachine()
{
    std::vector<double> syscall, send, receive;
    const int from = openUdp();
    const int to = openUdp();
    if (from < 0 || to < 0 || !connectUdp(from, localPort(to))) {
        closeUdp(from);
        closeUdp(to);
        // Without a working socket pair all three figures are zero.
        return {};
    }
    requestReceiveBuffer(to, relayReceiveBufferBytes);
    std::vector<char> buffer(2048, '\0');
    for (int round = 0; round < rounds; ++round) {
        int64_t start = monotonicNs();
        for (int i = 0; i < syscalls; ++i)
            ::syscall(SYS_getppid);
        syscall.push_back(double(monotonicNs() - start) / syscalls);

        start = monotonicNs();
        for (int i = 0; i < datagrams; ++i)
            ::send(from, buffer.data(), datagramBytes, 0);
        send.push_back(double(monotonicNs() - start) / datagrams);

        start = monotonicNs();
        int got = 0;
        // Never blocks: the loop ends when the queue is empty. That last, failing call is timed
        // too, but is spread over up to 2000 datagrams.
        while (::recv(to, buffer.data(), buffer.size(), MSG_DONTWAIT) > 0)
            ++got;
        // A round that received nothing adds no sample and avoids dividing by zero.
        if (got > 0)
            receive.push_back(double(monotonicNs() - start) / got);
    }
    closeUdp(from);
    closeUdp(to);
    return MachineCalibration{median(syscall), median(send), receive.empty() ? 0 : median(receive)};
}

} // namespace bench
