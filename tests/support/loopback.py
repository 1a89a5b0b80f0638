"""Small network helpers the Python test drivers share."""

import socket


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
    probes = []
    try:
        for _ in range(count):
            probes.append(_udp_probe(0))
        return [probe.getsockname()[1] for probe in probes]
    finally:
        for probe in probes:
            probe.close()


def free_udp_port_pair(gap):
    """A port P with P + gap free too, both on every address: the plug-in's
    SRTLA port and, linked to it, its SRT port."""
    for _ in range(100):
        with _udp_probe(0) as low:
            port = low.getsockname()[1]
            if port + gap > 65535:
                continue
            try:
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
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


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
