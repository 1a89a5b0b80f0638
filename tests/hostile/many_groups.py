#!/usr/bin/env python3
"""2000 groups at once: 2000 senders with one or two links each (3000
source endpoints on 500 loopback addresses, few enough on each that no
bound per source network is reached: an address holds 16 groups at most)
register, and each link sends its caller's connection request, which the
listener answers, so every group opens its socket towards the listener.
Then an honest sender arrives and streams, and then all 2000 fall silent.

Measured: the time to answer them all, memory and sockets while they last,
and the cleanup after the time-outs. Twice: with the descriptor limit of
the build root, and with the soft limit of 1024 that a desktop session
gives OBS. With 1024 the receiver must neither run out of descriptors nor
keep the honest sender out: an app must get in and stream. Under a hard
descriptor limit too low for 3000 sockets at once the test shrinks to what
it allows.
"""

import random
import time

from hostile_lib import (EXHAUSTED, REG2, REG3, REG_ERR, REG_NGP, keepalive, main, packet_type, reg1, reg2,
                         srt_connection_request, start_sender, start_stack, udp_socket, wait_answers, wait_until)

GROUPS = 2000
# 6 links on each address, from as many groups.
ADDRESSES = ["127.0.%d.%d" % (1 + n // 250, 1 + n % 250) for n in range(500)]
HONEST_LINKS = ["127.0.0.2", "127.0.0.3"]
ROWS = [("own limit", None), ("limit 1024", 1024)]
ANSWER_S = 2.0
FORWARD_S = 3.0
# One socket per forwarding group and nothing else.
RSS_GROWTH_KB = 64 * 1024
# Path and group time-outs 8 s, swept every 2 s, and slack.
CLEANUP_S = 14.0


def run_row(args, figures, name, fd_limit, count):
    receiver, listener, sampler = start_stack(args, name="receiver-" + name.replace(" ", "-"), fd_limit=fd_limit)
    limit, hard = receiver.descriptor_limits()
    # The receiver raises its soft limit towards the hard one, to 8192 at
    # most, and gives groups a quarter of it (OBS needs the rest), 4096 at
    # most: "plenty" is what fits there beside the honest sender.
    table = min(4096, max(limit, min(hard, 8192)) // 4)
    if count >= table:
        figures.add("%s: groups, shrunk to the receiver's table" % name, "%d of %d" % (table - 1, count))
        count = table - 1
    base = receiver.footprint()
    groups = [[udp_socket(ADDRESSES[(2 * g + k) % len(ADDRESSES)]) for k in range(1 + g % 2)]
              for g in range(count)]
    every_link = [link for links in groups for link in links]
    try:
        for link in every_link:
            link.setblocking(False)
        target = ("127.0.0.1", receiver.listen_port)

        start = time.monotonic()
        for links in groups:
            links[0].sendto(reg1(random.randbytes(128)), target)
        last, answers = wait_answers([links[0] for links in groups], (REG2, REG_ERR), 10)
        reg2_time = (last - start) if len(answers) == count else None
        new_groups = sum(1 for datagram in answers.values() if packet_type(datagram) == REG2)

        start = time.monotonic()
        for g, links in enumerate(groups):
            group_id = answers.get(g, b"\0\0" + bytes(256))[2:].ljust(256, b"\0")
            for link in links:
                link.sendto(reg2(group_id), target)
        # Told no (REG_ERR) is an answer too, counted below.
        last, joined = wait_answers(every_link, (REG3, REG_ERR, REG_NGP), 10)
        reg3_time = (last - start) if len(joined) == len(every_link) else None
        linked = sum(1 for datagram in joined.values() if packet_type(datagram) == REG3)

        start = time.monotonic()
        for n, link in enumerate(every_link):
            link.sendto(srt_connection_request(n + 1), target)
        while listener.count() < len(every_link) and time.monotonic() - start < FORWARD_S + 2:
            time.sleep(0.01)
        forward_time = time.monotonic() - start
        time.sleep(0.5)
        loaded = receiver.footprint()
        forwarded = listener.count()

        # An honest sender arrives while the 2000 are there, each just
        # heard from, so that none times out meanwhile.
        for link in every_link:
            link.sendto(keepalive(), target)
        honest = start_sender(args, receiver, HONEST_LINKS, mbps=2, seconds=2, register_timeout_ms=3000,
                              name="honest-" + name.replace(" ", "-"))
        refused = False
        try:
            honest.registered(6)
        except AssertionError:
            refused = True
        honest_forwarded = 0
        if not refused:
            before = listener.stream_count()
            summary = honest.summary(10)
            time.sleep(0.3)
            honest_forwarded = listener.stream_count() - before
        else:
            summary = {"sent": 0, "acks": 0}
        # A last sign of life from every link, so that all time out together.
        for link in every_link:
            link.sendto(keepalive(), target)
        last_hostile = time.monotonic()
    finally:
        for link in every_link:
            link.close()

    try:
        receiver.wait_for_groups(lambda g, p: g == 0, CLEANUP_S + 4, "the groups to time out")
        wait_until("the sockets to close", lambda: receiver.footprint().fds <= base.fds, 3, interval=0.05)
    except AssertionError as error:
        figures.check(False, "%s: %s" % (name, error))
    cleanup = time.monotonic() - last_hostile
    after = receiver.footprint()
    exhausted = [line for line in receiver.lines() if any(text in line for text in EXHAUSTED)]

    figures.add("%s: descriptor limit" % name, limit)
    figures.add("%s: groups/links" % name, "%d/%d" % (count, len(every_link)))
    figures.add("%s: REG1 answered, with REG2" % name, "%d, %d" % (len(answers), new_groups))
    figures.add("%s: all REG1 answered after" % name, "-" if reg2_time is None else round(reg2_time, 3), "s")
    figures.add("%s: REG2 answered, with REG3" % name, "%d, %d" % (len(joined), linked))
    figures.add("%s: all REG2 answered after" % name, "-" if reg3_time is None else round(reg3_time, 3), "s")
    figures.add("%s: first datagrams forwarded" % name, "%d/%d in %.2f s" % (forwarded, len(every_link),
                                                                           forward_time))
    figures.add("%s: fds baseline/loaded/after" % name, "%d/%d/%d" % (base.fds, loaded.fds, after.fds))
    figures.add("%s: VmRSS baseline/loaded/after" % name, "%d/%d/%d" % (base.rss_kb, loaded.rss_kb, after.rss_kb),
                "kB")
    figures.add("%s: VmRSS per group" % name, round((loaded.rss_kb - base.rss_kb) / count, 2), "kB")
    figures.add("%s: lines saying descriptors ran out" % name, len(exhausted))
    figures.add("%s: honest sender" % name, "refused" if refused else "%d sent, %d reached the listener"
                % (summary["sent"], honest_forwarded))
    figures.add("%s: back to baseline after the last datagram" % name, round(cleanup, 1), "s")

    figures.check(receiver.alive(), "%s: the receiver died" % name)
    figures.check(reg2_time is not None and reg2_time <= ANSWER_S, "%s: %d of %d REG1 answered, the last after %s s"
                  % (name, len(answers), count, reg2_time))
    figures.check(reg3_time is not None and reg3_time <= ANSWER_S, "%s: %d of %d REG2 answered, the last after %s s"
                  % (name, len(joined), len(every_link), reg3_time))
    figures.check(loaded.fds <= base.fds + count + 2, "%s: %d fds for %d groups" % (name, loaded.fds, count))
    figures.check(loaded.rss_kb - base.rss_kb <= RSS_GROWTH_KB, "%s: VmRSS grew by %d kB"
                  % (name, loaded.rss_kb - base.rss_kb))
    figures.check(not exhausted, "%s: the receiver ran out of descriptors (%d lines like %r): unauthenticated "
                  "groups took them all" % (name, len(exhausted), exhausted[:1]))
    figures.check(not refused, "%s: the honest sender was refused beside %d groups" % (name, count))
    figures.check(refused or honest_forwarded >= 0.95 * summary["sent"],
                  "%s: the honest sender was accepted, but only %d of its %d datagrams reached the listener"
                  % (name, honest_forwarded, summary["sent"]))
    figures.check(after.fds <= base.fds and cleanup <= CLEANUP_S + 3,
                  "%s: fds %d (baseline %d) %.1f s after the last datagram" % (name, after.fds, base.fds, cleanup))
    if fd_limit is None:
        # Plenty of descriptors: all 2000 are served.
        figures.check(linked == len(every_link), "%s: only %d of %d links joined" % (name, linked, len(every_link)))
        figures.check(forwarded == len(every_link) and forward_time <= FORWARD_S,
                      "%s: %d of %d first datagrams forwarded in %.1f s" % (name, forwarded, len(every_link),
                                                                           forward_time))
    receiver.stop()
    sampler.stop()


def body(args, figures):
    # One or two links a group, alternately: three sockets for two groups.
    count = args.sized("groups", GROUPS, sockets_each=1.5)
    for name, fd_limit in ROWS:
        run_row(args, figures, name, fd_limit, count)


if __name__ == "__main__":
    main("2000 groups at once", body)
