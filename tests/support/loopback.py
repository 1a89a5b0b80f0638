"""Small network helpers the Python test drivers share."""

import socket


def free_udp_ports(count):
    """Ports free on every IPv4 address right now (the receiver binds them all)."""
    probes = []
    try:
        for _ in range(count):
            probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            probe.bind(("0.0.0.0", 0))
            probes.append(probe)
        return [probe.getsockname()[1] for probe in probes]
    finally:
        for probe in probes:
            probe.close()
