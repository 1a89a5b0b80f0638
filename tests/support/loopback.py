"""Small network helpers the Python test drivers share."""

import random
import socket

# Ports handed to servers still to come are taken from below the range the
# kernel gives sockets bound to port 0: a parallel test's flood of fresh
# senders, thousands of such sockets, cannot take them meanwhile.
PORTS_FROM = 20000


def _ports_below_ephemeral():
    """Candidate ports, in random order, below the kernel's ephemeral range."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range", encoding="ascii") as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        low = 32768
    ports = list(range(PORTS_FROM, max(PORTS_FROM + 1, low)))
    random.shuffle(ports)
    return ports


def _udp_probe(port):
    """A UDP socket bound to `port` on every address, of both families where
    the machine has IPv6, as the receiver binds its port."""
    try:
        probe = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    except OSError:
        probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        any_address = "0.0.0.0"
    else:
        probe.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        any_address = "::"
    try:
        probe.bind((any_address, port))
    except OSError:
        probe.close()
        raise
    return probe


def free_udp_ports(count):
    """Ports free on every address right now (the receiver binds them all)."""
    found = []
    for port in _ports_below_ephemeral():
        try:
            _udp_probe(port).close()
        except OSError:
            continue
        found.append(port)
        if len(found) == count:
            return found
    raise OSError("no %d free UDP ports" % count)


def free_udp_port_pair(gap):
    """A port P with P + gap free too, both on every address: the plug-in's
    SRTLA port and, linked to it, its SRT port."""
    for port in _ports_below_ephemeral()[:200]:
        try:
            _udp_probe(port).close()
            _udp_probe(port + gap).close()
        except OSError:
            continue
        return port
    raise OSError("no free pair of UDP ports %d apart" % gap)


def reserved_tcp_port():
    """A TCP port on 127.0.0.1 kept for a server still to come: (port, the
    socket holding it). The socket is bound with SO_REUSEADDR and never
    listens, so a server that binds with SO_REUSEADDR too (obs-websocket,
    Qt's QTcpServer) can listen on the port, while no other bind and no
    outgoing connection gets it meanwhile. Close the socket when done."""
    holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    holder.bind(("127.0.0.1", 0))
    return holder.getsockname()[1], holder


def free_tcp_port():
    for port in _ports_below_ephemeral():
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    raise OSError("no free TCP port")


def udp_ports_bound():
    """Local UDP ports with a bound socket (IPv4 or IPv6), from /proc/net."""
    ports = set()
    for table in ("/proc/net/udp", "/proc/net/udp6"):
        try:
            with open(table, encoding="ascii") as f:
                next(f)
                for line in f:
                    ports.add(int(line.split()[1].rsplit(":", 1)[1], 16))
        except FileNotFoundError:
            pass
    return ports
