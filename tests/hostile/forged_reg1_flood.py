#!/usr/bin/env python3
"""REG1 from forged sources: for 15 s a raw socket sends REG1, each from a
source address and port never used before and with a key of its own, at
50 000 a second and then as fast as it can, while an app streams 3 Mbit/s
through the receiver. A REG1 leaves nothing in the receiver (a group is
made only at the first REG2 that brings a valid id back, which a forged
source never sees), so its memory must stay within 64 MB of where it was,
at any rate, and the app's stream must go on.

Forged sources stay inside a network namespace with loopback alone, which
the test makes for itself: it runs itself again in one, and the receiver,
the listener stand-in, the app and the flood all live there.
"""

import os
import re
import sys

from hostile_lib import SENDER_CALLER, Child, main, start_sender, start_stack, wait_until

import private_network  # from tests/support, on the path since hostile_lib

FORGED_UDP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "forged_udp.py")
FLOOD_S = 15
APP_MBPS = 3
# name, REG1 a second (0: as fast as the flood can)
ROWS = [("50 000/s", 50000), ("full speed", 0)]
RSS_GROWTH_KB = 64 * 1024
# The app's datagrams reaching the listener. At 50 000/s the receiver keeps
# up, on two cores too. Flat out the kernel drops in front of it, the app's
# datagrams as much as the flood's: what the app keeps is what the cost of a
# REG1 leaves (about 40 % on two cores), and the stream must go on.
KEPT_SHARE = {"50 000/s": 0.95, "full speed": 0.25}
APP_LINKS = ["127.0.0.2", "127.0.0.3"]
DONE = re.compile(r"^forged: sent=(\d+) seconds=([\d.]+) rate=([\d.]+)$")


def run_row(args, figures, name, rate):
    label = "receiver-" + name.replace(" ", "-").replace("/", "")
    receiver, listener, sampler = start_stack(args, name=label, fd_limit=1024)
    app = start_sender(args, receiver, APP_LINKS, mbps=APP_MBPS, seconds=FLOOD_S + 1, name="app-" + label)
    app.registered(5)
    app.dialed(5)
    wait_until("the app's stream to reach the listener", lambda: listener.stream_from(SENDER_CALLER) > 0, 3)
    before = receiver.footprint()

    flood = Child("flood-" + label, [sys.executable, FORGED_UDP, "--port", str(receiver.listen_port),
                                     "--rate", str(rate), "--seconds", str(FLOOD_S)], args.work_dir)
    args.cleanup.append(flood.close)
    code = flood.wait(FLOOD_S + 20)
    flood_end = receiver.footprint().time
    result = next((DONE.match(line) for line in flood.lines() if DONE.match(line)), None)
    summary = app.summary(10)
    arrived = listener.stream_from(SENDER_CALLER)
    after = receiver.footprint()
    peak = max(sampler.peak_rss_kb(before.time, after.time), after.rss_kb)

    figures.add("%s: forged REG1 sent" % name, result.group(1) if result else "- (flood ended %s)" % code)
    figures.add("%s: forged REG1 rate reached" % name, round(float(result.group(3))) if result else "-", "/s")
    figures.add("%s: VmRSS before/after/peak" % name, "%d/%d/%d" % (before.rss_kb, after.rss_kb, peak), "kB")
    figures.add("%s: VmRSS growth at the peak" % name, peak - before.rss_kb, "kB")
    figures.add("%s: groups in the receiver, peak" % name, receiver.peak_groups())
    figures.add("%s: receiver CPU, median of 1 s spans" % name,
                round(sampler.cpu_median(before.time, flood_end), 1), "%")
    figures.add("%s: app's datagrams sent/arrived" % name, "%d/%d" % (summary["sent"], arrived))

    figures.check(result is not None and code == 0, "%s: the flood did not run (code %s)" % (name, code))
    figures.check(receiver.alive(), "%s: the receiver died" % name)
    figures.check(peak - before.rss_kb <= RSS_GROWTH_KB, "%s: VmRSS grew by %d kB under forged REG1 (at most %d)"
                  % (name, peak - before.rss_kb, RSS_GROWTH_KB))
    figures.check(arrived >= KEPT_SHARE[name] * summary["sent"], "%s: %d of the app's %d datagrams reached the "
                  "listener (at least %d %%)" % (name, arrived, summary["sent"], 100 * KEPT_SHARE[name]))
    receiver.stop()
    sampler.stop()


def body(args, figures):
    for name, rate in ROWS:
        run_row(args, figures, name, rate)


if __name__ == "__main__":
    private_network.enter([sys.executable] + sys.argv)
    main("REG1 from forged sources", body)
