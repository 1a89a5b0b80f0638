#!/usr/bin/env python3
"""A sender vanishes (killed: its link sockets close) while the SRT listener
keeps answering its group: SRT ACKs and NAKs every 5 ms to the group
socket's port, as a listener does until its own time-out. The receiver
passes them on to the dead links until their paths time out (8 s, swept
every 2 s), and not longer; no error storm, little CPU, and the group and
its socket go away after the time-outs.

One dead link's port is watched by a silent socket bound after the sender
died, to see what the receiver still sends there; the other stays closed,
so that the receiver's datagrams meet ICMP port-unreachable.
"""

import re
import signal
import socket
import threading
import time

from hostile_lib import main, packet_type, srt_control, start_sender, start_stack, udp_socket, wait_until

LINKS = ["127.0.0.2", "127.0.0.3"]
ANSWER_EVERY_S = 0.005
WATCH_S = 14.0
# Path time-out 8 s plus one sweep interval, with slack for a busy machine.
LAST_SEND_S = 10.5
GONE_S = 12.0
CPU_PERCENT = 20.0


def body(args, figures):
    receiver, listener, sampler = start_stack(args)
    base = receiver.footprint()
    answering = {"on": True, "sent": 0}

    def answer():
        ack, nak = srt_control(2), srt_control(3, 24)
        while answering["on"]:
            with listener.lock:
                sources = list(listener.sources)
            for source in sources:
                try:
                    listener.sock.sendto(ack, source)
                    listener.sock.sendto(nak, source)
                    answering["sent"] += 2
                except OSError:
                    pass  # the group's socket is gone: port unreachable
            time.sleep(ANSWER_EVERY_S)

    answerer = threading.Thread(target=answer, daemon=True)
    answerer.start()
    args.cleanup.append(lambda: answering.update(on=False))

    sender = start_sender(args, receiver, LINKS, mbps=5, seconds=30, keepalive_ms=100)
    _, _, endpoints = sender.registered(5)
    wait_until("the stream to reach the listener", lambda: listener.count() > 500, 5, interval=0.05)
    time.sleep(1.0)
    figures.check(len(listener.sources) == 1, "the group used %d sockets" % len(listener.sources))
    streaming = receiver.footprint()

    sender.proc.send_signal(signal.SIGKILL)
    sender.proc.wait()
    vanished = time.monotonic()
    line_from = len(receiver.lines())
    answers_before = answering["sent"]
    watch = udp_socket(*endpoints[1])
    watch.settimeout(0.1)
    arrivals = []
    group_gone = None
    fds_back = None
    while time.monotonic() - vanished < WATCH_S:
        try:
            datagram = watch.recv(2048)
            arrivals.append((time.monotonic() - vanished, packet_type(datagram)))
        except socket.timeout:
            pass
        if group_gone is None and receiver.count(r"^GRUPPE \| \S+ entfernt: Timeout", line_from):
            group_gone = time.monotonic() - vanished
        if group_gone is not None and fds_back is None and receiver.footprint().fds <= base.fds:
            fds_back = time.monotonic() - vanished
    watch.close()
    end = time.monotonic()
    lines = [line for line in receiver.lines()[line_from:] if not line.startswith("groups=")]
    expected = [line for line in lines if re.match(r"^(TIMEOUT \| Weg|GRUPPE \| \S+ entfernt: Timeout)", line)]
    others = [line for line in lines if line not in expected]
    last = arrivals[-1][0] if arrivals else 0.0
    cpu = sampler.cpu_windows(vanished, end)
    kinds = {}
    for _, kind in arrivals:
        kinds[kind] = kinds.get(kind, 0) + 1

    figures.add("listener answers sent after the sender vanished", answering["sent"] - answers_before)
    figures.add("datagrams the receiver sent to a dead link", len(arrivals))
    figures.add("  of which SRT ACK/NAK", "%d/%d" % (kinds.get(0x8002, 0), kinds.get(0x8003, 0)))
    figures.add("last datagram to the dead link after", round(last, 2), "s")
    figures.add("group removed after", "-" if group_gone is None else round(group_gone, 2), "s")
    figures.add("fds back to baseline after", "-" if fds_back is None else round(fds_back, 2), "s")
    figures.add("fds baseline/streaming/end", "%d/%d/%d" % (base.fds, streaming.fds, receiver.footprint().fds))
    figures.add("log lines after the sender vanished", len(lines))
    figures.add("  of which not time-outs", len(others))
    figures.add("receiver CPU, median of 1 s spans", round(sorted(cpu)[len(cpu) // 2], 1) if cpu else "-", "%")
    figures.add("receiver CPU, max of 1 s spans", round(max(cpu), 1) if cpu else "-", "%")

    figures.check(receiver.alive(), "the receiver died")
    figures.check(arrivals, "nothing reached the dead link: the watch did not work")
    figures.check(last <= LAST_SEND_S, "the receiver sent to a dead link %.1f s after it died (at most %.1f)"
                  % (last, LAST_SEND_S))
    figures.check(len(expected) == 3, "expected two path time-outs and one group time-out: %r" % expected)
    figures.check(not others, "unexpected log lines: %r" % others[:5])
    figures.check(group_gone is not None and group_gone <= GONE_S, "the group went only after %s s" % group_gone)
    figures.check(fds_back is not None, "fds %d, baseline %d" % (receiver.footprint().fds, base.fds))
    figures.check(cpu and max(cpu) <= CPU_PERCENT, "CPU up to %.0f %% (at most %.0f)"
                  % (max(cpu) if cpu else -1, CPU_PERCENT))


if __name__ == "__main__":
    main("Vanished sender, listener still answering", body)
