#include "batched_relay.h"

#include "udp_socket.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>

namespace bench {

namespace {

constexpr int batch = 64;
// As the engine bounds its work per notification.
constexpr int budget = 4096;
constexpr size_t slotBytes = 2048;

struct Batch
{
    std::array<std::array<char, slotBytes>, batch> buffers{};
    std::array<iovec, batch> parts{};
    std::array<sockaddr_in, batch> sources{};
    std::array<mmsghdr, batch> messages{};
};

Batch &buffers()
{
    static Batch all;
    return all;
}

} // namespace

BatchedRelay::~BatchedRelay()
{
    close();
}

bool BatchedRelay::open(uint16_t listenerPort)
{
    close();
    granted = openRelaySockets(listenerPort, input, output);
    if (granted < 0) {
        granted = 0;
        close();
        return false;
    }
    notifier = std::make_unique<QSocketNotifier>(input, QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, notifier.get(), [this] { drain(); });
    return true;
}

uint16_t BatchedRelay::inputPort() const
{
    return localPort(input);
}

void BatchedRelay::close()
{
    notifier.reset();
    closeRelaySockets(input, output);
}

void BatchedRelay::drain()
{
    Batch &b = buffers();
    for (int left = budget; left > 0;) {
        for (size_t i = 0; i < batch; ++i) {
            b.parts[i] = iovec{b.buffers[i].data(), slotBytes};
            b.messages[i].msg_hdr = msghdr{};
            b.messages[i].msg_hdr.msg_iov = &b.parts[i];
            b.messages[i].msg_hdr.msg_iovlen = 1;
            b.messages[i].msg_hdr.msg_name = &b.sources[i];
            b.messages[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
        }
        const int got = ::recvmmsg(input, b.messages.data(), batch, MSG_DONTWAIT, nullptr);
        if (got <= 0)
            return;
        // Onwards on a connected socket: no destination, lengths as read.
        for (size_t i = 0; i < size_t(got); ++i) {
            b.parts[i].iov_len = b.messages[i].msg_len;
            b.messages[i].msg_hdr.msg_name = nullptr;
            b.messages[i].msg_hdr.msg_namelen = 0;
        }
        ::sendmmsg(output, b.messages.data(), unsigned(got), 0);
        left -= got;
        // A short batch means the queue was empty a moment ago; the notifier
        // reports anything newer, so no extra read just to see EAGAIN.
        if (got < batch)
            return;
    }
}

} // namespace bench
