/*
 * Forwards datagrams one by one on a thread of its own. Opening makes the sockets and then starts
 * the loop; closing raises the stop flag, joins the thread and only then closes the sockets, as
 * the loop uses them until it ends.
 */
#include "blocking_relay.h"

#include "bench_clock.h"
#include "udp_socket.h"

#include <pthread.h>
#include <sys/socket.h>

#include <vector>

namespace bench {

BlockingRelay::~BlockingRelay()
{
    close();
}

bool BlockingRelay::open(uint16_t listenerPort)
{
    close();
    granted = openRelaySockets(listenerPort, input, output);
    if (granted < 0) {
        granted = 0;
        close();
        return false;
    }
    // Lets the thread notice the stop flag between datagrams.
    setReceiveTimeout(input, 50);
    // The close() above left the flag set; the loop would end at once.
    stopping = false;
    thread = std::thread([this] { loop(); });
    return true;
}

uint16_t BlockingRelay::inputPort() const
{
    return localPort(input);
}

void BlockingRelay::close()
{
    stopping = true;
    if (thread.joinable())
        thread.join();
    closeRelaySockets(input, output);
}

int64_t BlockingRelay::cpuNs() const
{
    clockid_t clock{};
    // Without a running thread there is no CPU clock to ask, so the figure is zero.
    if (!thread.joinable() || pthread_getcpuclockid(const_cast<std::thread &>(thread).native_handle(), &clock) != 0)
        return 0;
    return clockNs(clock);
}

void BlockingRelay::loop()
{
    tid = currentThreadId();
    std::vector<char> buffer(65536);
    while (!stopping.load(std::memory_order_relaxed)) {
        const ssize_t size = ::recv(input, buffer.data(), buffer.size(), 0);
        // A timeout gives -1 and is skipped; an empty datagram gives 0 and is forwarded.
        if (size >= 0)
            ::send(output, buffer.data(), size_t(size), 0);
    }
}

} // namespace bench
