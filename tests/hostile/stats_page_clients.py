#!/usr/bin/env python3
"""Hostile clients of the statistics page while the receiver relays a
stream: a slow client that never finishes its request head is cut at the
head deadline (5 s) with 408; a request line of many megabytes is answered
414 after the first KiBs and the connection is closed without the rest
being read; hundreds of idle connections at once do not keep a poller
(real curl) from being served right away, nor afterwards. The stream goes
on through all of it, and the receiver's memory and descriptors stay put.
"""

import os
import socket
import subprocess
import sys
import threading
import time

from hostile_lib import main, start_sender, start_stack, wait_until

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from loopback import free_tcp_port  # noqa: E402

LINKS = ["127.0.0.2", "127.0.0.3"]
HEAD_DEADLINE_S = 5.0
HUGE_LINE_BYTES = 64 << 20
IDLE_CLIENTS = 300
POLL_LIMIT_S = 1.0
RSS_GROWTH_KB = 16 * 1024


def curl(port, timeout=5):
    """(HTTP status, seconds) of a real poller's GET; status 0 when curl failed."""
    started = time.monotonic()
    result = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", str(timeout),
                             "http://127.0.0.1:%d/stats" % port], capture_output=True, text=True)
    took = time.monotonic() - started
    return (int(result.stdout or 0) if result.returncode == 0 else 0), took


def connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def read_all(s, limit=1 << 16):
    """What the page sends until it closes (or resets) the connection."""
    data = b""
    while len(data) < limit:
        try:
            chunk = s.recv(4096)
        except (ConnectionResetError, socket.timeout):
            break
        if not chunk:
            break
        data += chunk
    return data


def status_of(reply):
    parts = reply.split(b" ", 2)
    return int(parts[1]) if len(parts) > 1 and parts[0] == b"HTTP/1.1" and parts[1].isdigit() else 0


def slow_client(port, figures):
    s = connect(port)
    trickle = b"GET /stats HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + b"a" * 200
    started = time.monotonic()
    closed_after = None
    reply = b""
    s.settimeout(0.25)
    for byte in trickle:
        try:
            s.send(bytes([byte]))
        except (BrokenPipeError, ConnectionResetError):
            break
        try:
            chunk = s.recv(4096)
        except socket.timeout:
            continue
        except ConnectionResetError:
            chunk = b""
        reply += chunk
        if not chunk or reply.endswith(b"\n408 Request Timeout\n"):
            break
        if time.monotonic() - started > 3 * HEAD_DEADLINE_S:
            break
    s.settimeout(2)
    reply += read_all(s)
    closed_after = time.monotonic() - started
    s.close()
    figures.add("slow client cut after", round(closed_after, 2), "s")
    figures.check(status_of(reply) == 408, "the slow client got %r, not 408" % reply[:40])
    # Qt's coarse timers may fire up to 5 % early.
    figures.check(HEAD_DEADLINE_S * 0.94 <= closed_after <= HEAD_DEADLINE_S + 2.0,
                  "the slow client was cut after %.2f s" % closed_after)


def huge_request_line(port, receiver, figures):
    s = connect(port)
    sent = {"bytes": 0, "error": None}

    def push():
        chunk = b"a" * 65536
        try:
            s.sendall(b"GET /")
            while sent["bytes"] < HUGE_LINE_BYTES:
                s.sendall(chunk)
                sent["bytes"] += len(chunk)
        except OSError as error:
            sent["error"] = type(error).__name__

    before = receiver.footprint().rss_kb
    pusher = threading.Thread(target=push, daemon=True)
    pusher.start()
    s.settimeout(5)
    reply = read_all(s)
    pusher.join(15)
    after = receiver.footprint().rss_kb
    s.close()
    figures.add("huge request line: sent before the close", sent["bytes"] // 1024, "KiB")
    figures.add("huge request line: receiver memory growth", after - before, "KiB")
    figures.check(status_of(reply) == 414, "a huge request line got %r, not 414" % reply[:40])
    figures.check(sent["error"] is not None and sent["bytes"] < HUGE_LINE_BYTES,
                  "the page read all of a %d MiB request line" % (HUGE_LINE_BYTES >> 20))
    figures.check(after - before < RSS_GROWTH_KB, "the receiver grew by %d KiB" % (after - before))


def idle_crowd(port, receiver, figures, count):
    base_fds = receiver.footprint().fds
    crowd = []
    for _ in range(count):
        s = connect(port)
        s.send(b"GET /stats HTTP/1.1\r\n")
        crowd.append(s)
    status, took = curl(port)
    figures.add("poll amid %d idle connections" % count, round(took * 1000, 1), "ms")
    figures.check(status == 200 and took < POLL_LIMIT_S,
                  "a poll amid %d idle connections got %d after %.2f s" % (count, status, took))
    peak_fds = receiver.footprint().fds
    figures.add("receiver descriptors above idle, crowd open", peak_fds - base_fds)
    # 32 clients at once, and the listening socket: the rest were let go.
    figures.check(peak_fds - base_fds <= 33, "the receiver holds %d more descriptors" % (peak_fds - base_fds))
    # The crowd still hanging on: the oldest were dropped for the newcomers.
    dropped = 0
    for s in crowd:
        s.settimeout(0.5)
        try:
            if s.recv(1) == b"":
                dropped += 1
        except ConnectionResetError:
            dropped += 1
        except socket.timeout:
            pass
        s.close()
    figures.add("idle connections dropped for newcomers", dropped)
    figures.check(dropped >= count - 32, "only %d of %d idle connections were let go" % (dropped, count))
    status, took = curl(port)
    figures.check(status == 200 and took < POLL_LIMIT_S, "a poll after the crowd got %d after %.2f s" % (status, took))
    wait_until("the receiver to let the crowd's descriptors go",
               lambda: receiver.footprint().fds <= base_fds + 1, HEAD_DEADLINE_S + 3)


def body(args, figures):
    port = free_tcp_port()
    receiver, listener, sampler = start_stack(args, extra=["--stats-port", str(port)])
    sender = start_sender(args, receiver, LINKS, mbps=5, seconds=60, keepalive_ms=100)
    sender.registered(5)
    wait_until("the stream to reach the listener", lambda: listener.count() > 200, 5, interval=0.05)
    status, took = curl(port)
    figures.check(status == 200, "the page answered %d before any hostile client" % status)
    figures.add("poll, quiet", round(took * 1000, 1), "ms")
    base_rss = receiver.footprint().rss_kb

    streamed = listener.count()
    slow = threading.Thread(target=slow_client, args=(port, figures), daemon=True)
    slow.start()
    huge_request_line(port, receiver, figures)
    slow.join(3 * HEAD_DEADLINE_S)
    figures.check(not slow.is_alive(), "the slow client never ended")
    # After the slow client: a crowd would rightly push it out.
    idle_crowd(port, receiver, figures, args.sized("idle connections", IDLE_CLIENTS))

    # The stream went on meanwhile, in one group.
    figures.check(listener.count() > streamed + 1000, "the stream stalled while the page was attacked")
    stats = receiver.stats()
    figures.check(stats is not None and stats[0] == 1 and stats[1] == len(LINKS),
                  "the receiver shows %r instead of one group of %d links" % (stats, len(LINKS)))
    figures.add("receiver memory growth over the test", receiver.footprint().rss_kb - base_rss, "KiB")
    figures.check(receiver.footprint().rss_kb - base_rss < RSS_GROWTH_KB, "the receiver kept memory")
    sampler.stop()


if __name__ == "__main__":
    main("statistics page against hostile clients", body)
