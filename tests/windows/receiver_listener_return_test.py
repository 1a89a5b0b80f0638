#!/usr/bin/env python3
"""The receiver's Windows build, as OBS's media source treats it on every
(re)open: the SRT listener's port is closed while a sender's caller dials
through the receiver, and opens a moment later. The listener's answer must
then reach the caller, every time the port comes back, and come from the
one port the group's socket had from the start: SRT's listener bakes its
handshake cookie from the caller's address and port, and drops a reply with
the cookie of another port.

    receiver_listener_return_test.py RUNNER... -- RECEIVER.exe
"""

import os
import struct
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "hostile"))
from driver import Child  # noqa: E402
from hostile_lib import Listener, PyGroup, srt_connection_request  # noqa: E402
from loopback import free_udp_ports  # noqa: E402

LINKS = ["127.0.0.2"]
CALLER_SOCKET = 0x5E4D
# SRT's caller repeats its request every 250 ms.
DIAL_INTERVAL_S = 0.25
ABSENT_S = 1.0
# UDP under wine is slow; an answer still takes well under a second.
ANSWER_WITHIN_S = 5.0
ROUNDS = 3


def is_answer(datagram):
    """The listener's handshake to our caller's socket."""
    return len(datagram) >= 16 and datagram[:2] == b"\x80\x00" and struct.unpack(">I", datagram[12:16])[0] == CALLER_SOCKET


def dial_until_answered(group, seconds):
    """Dials over the first link as SRT's caller does; the seconds until the
    listener's answer came back over it, or None."""
    link = group.links[0]
    link.settimeout(DIAL_INTERVAL_S)
    started = time.monotonic()
    while time.monotonic() - started < seconds:
        link.sendto(srt_connection_request(CALLER_SOCKET), group.receiver)
        sent = time.monotonic()
        while time.monotonic() - sent < DIAL_INTERVAL_S:
            try:
                datagram = link.recv(65536)
            except OSError:
                break
            if is_answer(datagram):
                return time.monotonic() - started
    return None


def main():
    split = sys.argv.index("--")
    runner, program = sys.argv[1:split], sys.argv[split + 1]
    listen_port, srt_port = free_udp_ports(2)
    errors = []
    with tempfile.TemporaryDirectory(prefix="listener-return.") as work:
        receiver = Child("receiver", runner + [program, "--listen-port", str(listen_port), "--srt-port", str(srt_port)],
                         work)
        group = listener = None
        # Each round's listener sees the group's socket by its source ports.
        ports_by_round = []
        try:
            receiver.wait_for_line(r"^START \|", 90)
            group = PyGroup(listen_port, LINKS)
            group.register()
            for round_number in range(1, ROUNDS + 1):
                # The port is closed: the caller's requests meet a refusal.
                if dial_until_answered(group, ABSENT_S) is not None:
                    errors.append("round %d: an answer came with no listener" % round_number)
                listener = Listener(srt_port)
                took = dial_until_answered(group, ANSWER_WITHIN_S)
                requests = listener.requests
                listener.close()
                ports_by_round.append(sorted({port for _, port in listener.sources}))
                listener = None
                print("round %d: %d connection requests reached the listener from port(s) %s, answer back after %s"
                      % (round_number, requests, ports_by_round[-1],
                         "%.0f ms" % (took * 1000) if took is not None else "-"))
                if requests == 0:
                    errors.append("round %d: no connection request reached the listener" % round_number)
                if took is None:
                    errors.append("round %d: the listener's answer did not reach the caller within %.0f s"
                                  % (round_number, ANSWER_WITHIN_S))
            ports = sorted({port for ports in ports_by_round for port in ports})
            if len(ports) != 1:
                errors.append("the group's socket reached the listener from %d ports, %s, not from one"
                              % (len(ports), ports))
        finally:
            if listener:
                listener.close()
            if group:
                group.close()
            # Asked to quit, so that wine leaves nothing behind.
            status = receiver.stop(timeout=60)
            receiver.close()
            lines = receiver.lines()
        for line in lines:
            print("receiver: " + line)
        if status != 0:
            errors.append("the receiver exited with %s" % status)
    for error in errors:
        print("FAIL: " + error)
    if errors:
        return 1
    print("listener return: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
