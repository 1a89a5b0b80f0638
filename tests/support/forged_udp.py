"""UDP datagrams from forged sources in 127.0.0.0/8, for flood tests.

Interface (stable; other tests build on it):

    import forged_udp
    result = forged_udp.flood(port, rate=50000, seconds=15, sources=0,
                              target="127.0.0.1", payload=None)
    result.sent, result.seconds, result.rate

    python3 forged_udp.py --port P [--rate N] [--seconds S] [--sources N]
                          [--target 127.0.0.1]
    prints one line: "forged: sent=N seconds=S rate=R"

- `rate`: datagrams per second, 0 = as fast as the process can.
- `sources`: N distinct (address, port) pairs taken in turn, 0 = a source
  never used before in this run for every datagram.
- `payload`: bytes to send unchanged, or None for a REG1 (258 bytes) with a
  fresh random sender key in each datagram.
- `target` must be a loopback address.

It sends through a raw socket (IPPROTO_RAW, which needs CAP_NET_RAW) and
writes the IPv4 and UDP headers itself; the UDP checksum is 0 (none). It
refuses to run (ForgedSourcesRefused, CLI exit code 2) unless the process
is in a network namespace other than the machine's with only loopback up
(private_network.py, beside it, checks that and makes one): forged sources
must never leave the machine.
"""

import argparse
import errno
import ipaddress
import os
import socket
import struct
import sys
import time

import private_network

REG1 = 0x9200
KEY_SIZE, ID_SIZE = 128, 256
KEY_OFFSET = 2                       # in the UDP payload: after the type
IP_HEADER, UDP_HEADER = 20, 8
# Addresses 127.0.0.2 .. 127.255.255.254: not the network's, not its
# broadcast, and not 127.0.0.1, which the honest peers of a test use.
FIRST_ADDRESS, ADDRESSES = 0x7F000002, (1 << 24) - 3
FIRST_PORT, PORTS = 1024, 64000
BATCH = 512                          # datagrams between looks at the clock


class ForgedSourcesRefused(RuntimeError):
    """Not inside a network namespace of the test's own with only loopback up."""


class Result:
    def __init__(self, sent, seconds):
        self.sent = sent
        self.seconds = seconds
        self.rate = sent / seconds if seconds > 0 else 0.0

    def __str__(self):
        return "forged: sent=%d seconds=%.2f rate=%.0f" % (self.sent, self.seconds, self.rate)


def refuse_unless_private_namespace():
    """Raises ForgedSourcesRefused outside a namespace made for the test."""
    found = private_network.problem()
    if found:
        raise ForgedSourcesRefused("%s: refusing forged sources (run inside unshare -n with only loopback up)"
                                   % found)


def _source(index):
    """The index-th source: a new address each time, then the next port."""
    return (FIRST_ADDRESS + index % ADDRESSES, FIRST_PORT + (index // ADDRESSES) % PORTS)


def _datagram(target, port, payload):
    """IPv4 and UDP headers with payload; the kernel fills the IP checksum
    and id. Returns the bytes and the offset of the UDP payload."""
    length = IP_HEADER + UDP_HEADER + len(payload)
    ip = struct.pack(">BBHHHBBH4s4s", 0x45, 0, length, 0, 0x4000, 64, socket.IPPROTO_UDP, 0,
                     bytes(4), socket.inet_aton(target))
    udp = struct.pack(">HHHH", 0, port, UDP_HEADER + len(payload), 0)
    return bytearray(ip + udp + payload), IP_HEADER + UDP_HEADER


def flood(port, rate=50000, seconds=15.0, sources=0, target="127.0.0.1", payload=None):
    """Sends for `seconds` at `rate` datagrams/s (0 = flat out); returns a Result."""
    if not ipaddress.IPv4Address(target).is_loopback:
        raise ValueError("forged sources go to an IPv4 loopback address only, not %s" % target)
    refuse_unless_private_namespace()
    fresh_keys = payload is None
    packet, body = _datagram(target, port, payload if payload is not None
                             else struct.pack(">H", REG1) + bytes(ID_SIZE))
    view = memoryview(packet)
    key_at = body + KEY_OFFSET
    sock = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4 << 20)
    destination = (target, 0)
    # Where the run starts in the source space, at random: a second run
    # against the same receiver most likely meets none of the first one's.
    first = int.from_bytes(os.urandom(4), "big")
    sent = 0
    start = time.monotonic()
    deadline = start + seconds
    pack_into, send = struct.pack_into, sock.sendto
    try:
        while True:
            now = time.monotonic()
            if now >= deadline:
                break
            due = BATCH if rate <= 0 else min(BATCH, int((now - start) * rate) - sent)
            if due <= 0:
                time.sleep(min(0.001, deadline - now))
                continue
            keys = memoryview(os.urandom(KEY_SIZE * due)) if fresh_keys else None
            for i in range(due):
                address, source_port = _source(first + (sent if sources <= 0 else sent % sources))
                pack_into(">I", packet, 12, address)
                pack_into(">H", packet, IP_HEADER, source_port)
                if keys is not None:
                    view[key_at:key_at + KEY_SIZE] = keys[i * KEY_SIZE:(i + 1) * KEY_SIZE]
                try:
                    send(packet, destination)
                except OSError as error:
                    if error.errno not in (errno.ENOBUFS, errno.EAGAIN):
                        raise
                    break  # the loopback queue is full: on at the next look
                sent += 1
    finally:
        sock.close()
    return Result(sent, time.monotonic() - start)


def main(argv=None):
    parser = argparse.ArgumentParser(description="UDP (REG1 by default) from forged loopback sources")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--rate", type=float, default=50000, help="datagrams per second, 0 = as fast as it can")
    parser.add_argument("--seconds", type=float, default=15)
    parser.add_argument("--sources", type=int, default=0, help="distinct sources taken in turn, 0 = all new")
    parser.add_argument("--target", default="127.0.0.1")
    args = parser.parse_args(argv)
    try:
        result = flood(args.port, args.rate, args.seconds, args.sources, args.target)
    except ForgedSourcesRefused as error:
        print("forged: refused: %s" % error, file=sys.stderr, flush=True)
        return 2
    print(result, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
