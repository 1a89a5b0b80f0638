#!/usr/bin/env python3
"""Junk on the SRTLA port: random bytes of random sizes (0..2000) and junk
shaped like the control types (REG1 of the wrong size, REG2 with random ids,
keepalives, ACKs, REG3/REG_ERR/REG_NGP, SRT control packets), from
unregistered endpoints and from the registered links of a group. Once at a
moderate rate, once as fast as four processes can send. An honest sender
streams 5 Mbit/s and probes with keepalives all along.

What the receiver cannot read is dropped by the kernel in front of it; that
is not its fault. Its own part: stay alive, keep memory flat, answer the
honest sender without a stall, and calm down once the junk stops.
"""

import multiprocessing
import random
import re
import struct
import time

from hostile_lib import PyGroup, main, median, start_sender, start_stack, udp_socket

SECONDS = 8
HONEST_LINKS = ["127.0.0.2", "127.0.0.3"]
JUNK_GROUP_LINKS = ["127.0.0.20", "127.0.0.21", "127.0.0.22", "127.0.0.23"]
SHAPED_TYPES = [0x9000, 0x9100, 0x9200, 0x9201, 0x9202, 0x9210, 0x9211, 0x8002, 0x8003, 0x8000, 0x0000]
SHAPED_SIZES = [2, 3, 10, 16, 257, 258, 259, 1500, 1501]
# name, datagrams per second for each of the four senders (0: flat out).
ROWS = [("moderate", 5000), ("full rate", 0)]
RSS_GROWTH_KB = 16 * 1024
# Once the junk stops, only the honest 5 Mbit/s are left (about 3 %).
AFTER_CPU_PERCENT = 15.0
# The receive buffer (8 MB) bounds how long a datagram can wait in front of
# the receiver; a stall would show as seconds.
PROBE_MEDIAN_MS = {"moderate": 20.0, "full rate": 250.0}
PROBE_MAX_MS = {"moderate": 250.0, "full rate": 1000.0}
# At a moderate rate nothing may be lost; flat out the kernel drops.
ECHOED_SHARE = {"moderate": 0.99, "full rate": 0.05}


def junk_pool(kind, seed):
    rnd = random.Random(seed)
    pool = []
    for _ in range(4096):
        if kind == "shaped":
            kind_type = rnd.choice(SHAPED_TYPES)
            size = rnd.choice(SHAPED_SIZES)
            if kind_type == 0x9200 and size == 258:
                size = 257  # a well-formed REG1 is the REG1 flood's business
            pool.append(struct.pack(">H", kind_type) + rnd.randbytes(size - 2))
        else:
            pool.append(rnd.randbytes(rnd.randint(0, 2000)))
    return pool


def blast(kind, endpoints, receiver_port, rate, seconds, results):
    """Sends junk from the endpoints (or 16 fresh ones) for `seconds`."""
    sockets = [udp_socket(a, p) for a, p in endpoints] if endpoints else \
        [udp_socket("127.0.0.%d" % (30 + i)) for i in range(16)]
    pool = junk_pool(kind, hash((kind, bool(endpoints))))
    target = ("127.0.0.1", receiver_port)
    sent = 0
    start = time.monotonic()
    end = start + seconds
    while time.monotonic() < end:
        for _ in range(64):
            try:
                sockets[sent % len(sockets)].sendto(pool[sent & 4095], target)
            except OSError:
                pass  # a full socket buffer; the next one goes
            sent += 1
        if rate:
            ahead = sent / rate - (time.monotonic() - start)
            if ahead > 0:
                time.sleep(ahead)
    results.put(sent)


HONEST_SECOND = re.compile(r"^sender: t=[\d.]+ sent=(\d+) acks=(\d+) probes=(\d+) echoed=(\d+) "
                           r"rtt_median_ms=([-\d.]+) rtt_max_ms=([-\d.]+)$")


def honest_window(lines):
    """What the honest sender's once-a-second lines say about a stretch of time."""
    seconds = [HONEST_SECOND.match(line) for line in lines]
    seconds = [tuple(float(x) for x in m.groups()) for m in seconds if m]
    if len(seconds) < 2:
        return None
    first, last = seconds[0], seconds[-1]
    medians = [s[4] for s in seconds[1:] if s[4] >= 0]
    maxima = [s[5] for s in seconds[1:] if s[5] >= 0]
    return {"sent": last[0] - first[0], "acked": 10 * (last[1] - first[1]), "probes": last[2] - first[2],
            "echoed": last[3] - first[3], "rtt_median": median(medians), "rtt_max": max(maxima, default=-1)}


def run_row(args, figures, receiver, sampler, honest, name, rate):
    group = PyGroup(receiver.listen_port, JUNK_GROUP_LINKS)
    group.register()
    endpoints = group.endpoints()
    group.close()  # the junk senders take over its registered endpoints
    before = receiver.footprint()
    stats_before = receiver.stats()
    honest_from = len(honest.lines())
    spawn = multiprocessing.get_context("spawn")  # no fork of a process with threads
    results = spawn.Queue()
    senders = [spawn.Process(target=blast, args=(kind, eps, receiver.listen_port, rate, SECONDS, results))
               for kind, eps in [("random", None), ("shaped", None), ("random", endpoints[:2]),
                                 ("shaped", endpoints[2:])]]
    start = time.monotonic()
    for p in senders:
        p.start()
    for p in senders:
        p.join(SECONDS + 10)
    end = time.monotonic()
    offered = sum(results.get(timeout=5) for _ in senders)
    after = receiver.footprint()
    time.sleep(1.2)  # the next statistics and honest lines cover the end
    stats_after = receiver.stats()
    window = honest_window(honest.lines()[honest_from:])
    time.sleep(1.0)
    calm_from = receiver.footprint()
    time.sleep(3.0)
    calm_to = receiver.footprint()
    calm = 100.0 * (calm_to.cpu - calm_from.cpu) / (calm_to.time - calm_from.time)
    handled = stats_after[3] - stats_before[3]
    rss_growth = after.rss_kb - before.rss_kb

    figures.add("%s: junk offered" % name, int(offered / (end - start)), "dgram/s")
    figures.add("%s: datagrams the receiver read" % name, int(handled / (end - start)), "dgram/s")
    figures.add("%s: receiver CPU, median of 1 s spans" % name, round(sampler.cpu_median(start, end), 1), "%")
    figures.add("%s: receiver CPU after the junk, honest stream only" % name, round(calm, 1), "%")
    figures.add("%s: VmRSS before/peak/after" % name,
                "%d/%d/%d" % (before.rss_kb, sampler.peak_rss_kb(start, end), after.rss_kb), "kB")
    figures.add("%s: fds before/after" % name, "%d/%d" % (before.fds, after.fds))
    if window is None:
        figures.check(False, "%s: the honest sender printed nothing during the junk" % name)
        return
    echoed_share = window["echoed"] / max(window["probes"], 1)
    figures.add("%s: honest keepalives echoed" % name, "%d/%d" % (window["echoed"], window["probes"]))
    figures.add("%s: honest data acknowledged" % name, "%d/%d" % (window["acked"], window["sent"]))
    figures.add("%s: honest round trip, median of 1 s medians" % name, window["rtt_median"], "ms")
    figures.add("%s: honest round trip, max" % name, window["rtt_max"], "ms")

    figures.check(receiver.alive(), "%s: the receiver died" % name)
    figures.check(rss_growth <= RSS_GROWTH_KB, "%s: VmRSS grew by %d kB (at most %d)"
                  % (name, rss_growth, RSS_GROWTH_KB))
    figures.check(after.fds <= before.fds + 1, "%s: fds went from %d to %d" % (name, before.fds, after.fds))
    figures.check(calm <= AFTER_CPU_PERCENT, "%s: %.1f %% CPU after the junk stopped (at most %.0f)"
                  % (name, calm, AFTER_CPU_PERCENT))
    figures.check(window["rtt_median"] <= PROBE_MEDIAN_MS[name], "%s: honest round trip %.1f ms (at most %.0f)"
                  % (name, window["rtt_median"], PROBE_MEDIAN_MS[name]))
    figures.check(window["rtt_max"] <= PROBE_MAX_MS[name], "%s: honest round trip peaked at %.1f ms (at most %.0f)"
                  % (name, window["rtt_max"], PROBE_MAX_MS[name]))
    figures.check(echoed_share >= ECHOED_SHARE[name], "%s: only %d of %d honest keepalives came back"
                  % (name, window["echoed"], window["probes"]))
    if name == "moderate":
        figures.check(window["acked"] >= 0.98 * window["sent"] - 20, "%s: only %d of %d honest datagrams acknowledged"
                      % (name, window["acked"], window["sent"]))


def body(args, figures):
    receiver, listener, sampler = start_stack(args)
    honest = start_sender(args, receiver, HONEST_LINKS, mbps=5, seconds=len(ROWS) * (SECONDS + 10) + 5,
                          keepalive_ms=20, name="honest")
    honest.registered(5)
    honest.dialed(5)
    time.sleep(1.5)
    for name, rate in ROWS:
        run_row(args, figures, receiver, sampler, honest, name, rate)
    figures.check(receiver.count(r"REG3 \| Weg 127\.0\.0\.(2|3):") == 2, "the honest sender registered again")
    # The junk's REG2 carry random ids: none may have made a path.
    figures.check(receiver.count(r"REG3 \| Weg") == 2 + len(ROWS) * len(JUNK_GROUP_LINKS),
                  "junk added a path: %d REG3 lines" % receiver.count(r"REG3 \| Weg"))
    honest.stop()
    summary = honest.summary(10)
    figures.check(summary["acks"] > 0 and listener.count() > 0, "the honest stream never got through")


if __name__ == "__main__":
    main("Junk flood", body)
