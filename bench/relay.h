#pragma once

#include "counting_listener.h"
#include "path_sockets.h"

#include <cstdint>
#include <string>

#include <sys/types.h>

namespace bench {

// Something that carries the test traffic from its input port to the
// listener: the engine, or one of the plain relays it is measured against.
class Relay
{
public:
    virtual ~Relay() = default;

    virtual std::string name() const = 0;
    virtual bool open(uint16_t listenerPort) = 0;
    virtual uint16_t inputPort() const = 0;
    // Introduces the sending links, as far as the relay needs it; `sink`
    // answers whatever must be answered before the stream, while no run is
    // under way.
    virtual std::string attach(const PathSockets &, CountingListener & /*sink*/) { return {}; }
    virtual void close() = 0;
    // CPU time so far of the thread that does the relaying.
    virtual int64_t cpuNs() const = 0;
    // The system's id of that thread, for its user and system times.
    virtual pid_t threadId() const = 0;
    virtual int grantedReceiveBuffer() const = 0;
};

} // namespace bench
