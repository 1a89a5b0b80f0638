#!/usr/bin/env python3
"""Squatters on the open port: a stranger links many groups from a few
addresses (REG1, REG2, then a connection request each, so that every group
holds a socket towards the listener) and keeps each alive with a keepalive
every 2 s. The listener answers none of them, as OBS's listener answers only
the caller it takes. Then an app registers over 3 links and streams 12 s:
it must get in, and every frame it sends must reach the listener.

Rows: 600 groups from 3 addresses and 5000 from 20, under the soft
descriptor limit of 1024 that a desktop session gives OBS on Linux (the
hard limit far above it); the 5000 once more with the hard limit at 1024
too, where the receiver cannot raise its own; and the 600 with the app's
links on the squatters' addresses (one venue's Wi-Fi, one carrier's NAT).
"""

import random
import threading
import time

from hostile_lib import (EXHAUSTED, KEEPALIVE, REG2, REG3, REG_ERR, REG_NGP, SENDER_CALLER, drain, keepalive,
                         main, packet_type, reg1, reg2, srt_connection_request, start_sender, start_stack, udp_socket,
                         wait_answers)

SQUATTER_ADDRESSES = ["127.0.1.%d" % (n + 1) for n in range(20)]
APP_LINKS = ["127.0.0.2", "127.0.0.3", "127.0.0.4"]
# name, groups, addresses, soft descriptor limit, hard limit at it too, the
# app's links
ROWS = [("600 from 3 addresses", 600, 3, 1024, False, APP_LINKS),
        ("5000 from 20 addresses", 5000, 20, 1024, False, APP_LINKS),
        ("5000 from 20 addresses, hard limit 1024", 5000, 20, 1024, True, APP_LINKS),
        ("600 from 3 addresses, the app behind them", 600, 3, 1024, False, SQUATTER_ADDRESSES[:3])]
APP_SECONDS = 12
KEEPALIVE_PERIOD_S = 2.0
# The squatters' callers: socket ids the listener stand-in does not answer.
SQUATTER_CALLERS = 0x100000


class Squatters:
    """The stranger's groups, one link each, on the given addresses; once
    registered, kept alive from a thread, the keepalives spread over the
    period. alive() tells how many links the last round's echo reached."""

    SLICES = 20

    def __init__(self, receiver_port, addresses, count):
        self.target = ("127.0.0.1", receiver_port)
        self.links = [udp_socket(addresses[n % len(addresses)]) for n in range(count)]
        for link in self.links:
            link.setblocking(False)
        self.echoed = [False] * count
        self.running = False
        self.thread = threading.Thread(target=self._keep_alive, daemon=True)

    def register(self):
        """REG1, REG2 and a connection request from each link; returns the
        answers' counts by type."""
        for link in self.links:
            link.sendto(reg1(random.randbytes(128)), self.target)
        _, ids = wait_answers(self.links, (REG2, REG_ERR), 5)
        given = [n for n, datagram in ids.items() if packet_type(datagram) == REG2]
        for n in given:
            self.links[n].sendto(reg2(ids[n][2:]), self.target)
        _, joined = wait_answers([self.links[n] for n in given], (REG3, REG_ERR, REG_NGP), 5)
        answers = [packet_type(datagram) for datagram in joined.values()]
        for n, link in enumerate(self.links):
            link.sendto(srt_connection_request(SQUATTER_CALLERS + n), self.target)
        return {"REG1 answered": len(ids),
                "REG2": len(given),
                "REG3": answers.count(REG3), "REG_ERR": answers.count(REG_ERR), "REG_NGP": answers.count(REG_NGP)}

    def keep_alive(self):
        self.running = True
        self.thread.start()

    def _keep_alive(self):
        while self.running:
            started = time.monotonic()
            for part in range(self.SLICES):
                for n in range(part, len(self.links), self.SLICES):
                    link = self.links[n]
                    self.echoed[n] = any(packet_type(d) == KEEPALIVE for d in drain(link))
                    link.sendto(keepalive(), self.target)
                time.sleep(max(0.0, started + (part + 1) * KEEPALIVE_PERIOD_S / self.SLICES - time.monotonic()))
                if not self.running:
                    return

    def alive(self):
        return sum(self.echoed)

    def close(self):
        self.running = False
        if self.thread.is_alive():
            self.thread.join(5)
        for link in self.links:
            link.close()


def run_row(args, figures, name, count, address_count, fd_limit, fd_hard, app_links):
    label = name.replace(" ", "-").replace(",", "")
    receiver, listener, sampler = start_stack(args, name="receiver-" + label, fd_limit=fd_limit, fd_hard=fd_hard,
                                              callers={SENDER_CALLER})
    figures.add("%s: receiver's descriptor limit (soft/hard)" % name, "%d/%d" % receiver.descriptor_limits())
    squatters = Squatters(receiver.listen_port, SQUATTER_ADDRESSES[:address_count],
                          args.sized("%s: squatters" % name, count))
    args.cleanup.append(squatters.close)
    answers = squatters.register()
    squatters.keep_alive()
    time.sleep(KEEPALIVE_PERIOD_S)
    held = receiver.stats()
    removed = receiver.count(r"^GRUPPE \| [0-9a-f]+ entfernt")

    app = start_sender(args, receiver, app_links, mbps=1, seconds=APP_SECONDS, register_timeout_ms=5000,
                       name="app-" + label)
    refused = None
    try:
        registration_ms, _, _ = app.registered(8)
        app.dialed(6)
    except AssertionError as error:
        refused = str(error)
    summary = app.summary(APP_SECONDS + 10) if refused is None else {"sent": 0}
    time.sleep(0.3)
    arrived = listener.stream_from(SENDER_CALLER)
    alive = squatters.alive()
    squatters.close()
    exhausted = [line for line in receiver.lines() if any(text in line for text in EXHAUSTED)]

    figures.add("%s: squatters' REG1 answered (REG2)" % name, "%d (%d)" % (answers["REG1 answered"], answers["REG2"]))
    figures.add("%s: squatters' REG2 answered REG3/REG_ERR/REG_NGP" % name,
                "%d/%d/%d" % (answers["REG3"], answers["REG_ERR"], answers["REG_NGP"]))
    figures.add("%s: before the app: groups removed, groups held" % name,
                "%d, %s" % (removed, held[0] if held else "-"))
    figures.add("%s: squatters' links alive at the end" % name, alive)
    figures.add("%s: app" % name, "refused" if refused else "registered in %d ms" % registration_ms)
    figures.add("%s: app's frames sent/arrived" % name, "%d/%d" % (summary["sent"], arrived))
    figures.add("%s: lines saying descriptors ran out" % name, len(exhausted))

    figures.check(receiver.alive(), "%s: the receiver died" % name)
    figures.check(refused is None, "%s: squatters locked the app out: %s" % (name, refused))
    figures.check(refused is not None or (summary["sent"] > 0 and arrived >= summary["sent"]),
                  "%s: %d of the app's %d frames reached the listener" % (name, arrived, summary["sent"]))
    figures.check(not exhausted, "%s: the receiver ran out of descriptors (%r)" % (name, exhausted[:1]))
    receiver.stop()
    sampler.stop()


def body(args, figures):
    for row in ROWS:
        run_row(args, figures, *row)


if __name__ == "__main__":
    main("Group squatters", body)
