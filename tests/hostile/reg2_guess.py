#!/usr/bin/env python3
"""REG2 with guessed group ids. The id is all a link needs to join a group,
and its last 128 bytes are the receiver's secret: guesses must all be told
REG_NGP, whether they are random, share a real group's sender key (the
first 128 bytes, which the sender itself chose), or miss a real id by one
byte; and whether they come from strangers or from a link of another group.
No guess may add a path: the receiver's log shows a REG3 line for each real
link and no other.
"""

import random
import re
import socket
import time

from hostile_lib import (ID_SIZE, KEY_SIZE, REG3, REG_ERR, REG_NGP, PyGroup, cpu_percent, main, packet_type, reg2,
                         start_sender, start_stack, udp_socket)

HONEST_LINKS = ["127.0.0.2", "127.0.0.3"]
OTHER_GROUP_LINKS = ["127.0.0.6", "127.0.0.7"]
STRANGERS = ["127.0.0.%d" % n for n in range(10, 30)]
STRANGER_SOCKETS = 200
ANSWER_WAIT_S = 3.0


def guesses(kind, honest_id, other_id, count):
    rnd = random.Random(kind)
    for _ in range(count):
        if kind == "random":
            yield rnd.randbytes(ID_SIZE)
        elif kind == "honest key":
            yield honest_id[:KEY_SIZE] + rnd.randbytes(ID_SIZE - KEY_SIZE)
        elif kind == "other key":
            yield other_id[:KEY_SIZE] + rnd.randbytes(ID_SIZE - KEY_SIZE)
        elif kind == "honest id, one tail byte off":
            position = rnd.randrange(KEY_SIZE, ID_SIZE)
            changed = bytearray(honest_id)
            changed[position] ^= rnd.randrange(1, 256)
            yield bytes(changed)


def send_guesses(sockets, ids, receiver_port):
    """Sends the guesses in batches, each batch answered before the next, so
    that no answer is lost to a full buffer; returns answers by type."""
    answers = {}
    batch = min(1000, 100 * len(sockets))
    ids = list(ids)
    for start in range(0, len(ids), batch):
        chunk = ids[start:start + batch]
        for n, group_id in enumerate(chunk):
            sockets[n % len(sockets)].sendto(reg2(group_id), ("127.0.0.1", receiver_port))
        got = 0
        deadline = time.monotonic() + ANSWER_WAIT_S
        while got < len(chunk) and time.monotonic() < deadline:
            progress = False
            for s in sockets:
                try:
                    kind = packet_type(s.recv(600))
                except BlockingIOError:
                    continue
                answers[kind] = answers.get(kind, 0) + 1
                got += 1
                progress = True
            if not progress:
                time.sleep(0.002)
    return answers


def body(args, figures):
    receiver, listener, _ = start_stack(args)
    honest = start_sender(args, receiver, HONEST_LINKS, mbps=2, seconds=60, keepalive_ms=50, name="honest")
    _, honest_id, _ = honest.registered(5)
    other = PyGroup(receiver.listen_port, OTHER_GROUP_LINKS)
    args.cleanup.append(other.close)
    other_id = other.register()
    for link in other.links:
        link.setblocking(False)
        link.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
    strangers = [udp_socket(STRANGERS[n % len(STRANGERS)], rcvbuf=1 << 20) for n in range(STRANGER_SOCKETS)]
    for s in strangers:
        s.setblocking(False)
        args.cleanup.append(s.close)
    reg3_before = receiver.count(r"^REG3 \| Weg")
    receiver.wait_for_groups(lambda g, p: p == len(HONEST_LINKS) + len(OTHER_GROUP_LINKS), 3, "both groups' paths")
    stats_before = receiver.stats()

    cases = [
        ("random", "strangers", strangers, 40000),
        ("honest key", "strangers", strangers, 40000),
        ("honest id, one tail byte off", "strangers", strangers, 5000),
        ("random", "another group's links", other.links, 5000),
        ("honest key", "another group's links", other.links, 5000),
        ("other key", "another group's links", other.links, 5000),
    ]
    first = receiver.footprint()
    total = 0
    for kind, source, sockets, count in cases:
        began = time.monotonic()
        answers = send_guesses(sockets, guesses(kind, honest_id, other_id, count), receiver.listen_port)
        took = time.monotonic() - began
        total += count
        ngp = answers.get(REG_NGP, 0)
        label = "REG2 %s from %s" % (kind, source)
        figures.add(label + ": REG_NGP/REG3/REG_ERR/sent",
                    "%d/%d/%d/%d" % (ngp, answers.get(REG3, 0), answers.get(REG_ERR, 0), count))
        figures.add(label + ": rate answered", int(count / took), "REG2/s")
        figures.check(answers.get(REG3, 0) == 0, "%s: %d guesses joined a group" % (label, answers.get(REG3, 0)))
        figures.check(ngp == count, "%s: %d of %d guesses told REG_NGP (others: %r)"
                      % (label, ngp, count, {k: v for k, v in answers.items() if k != REG_NGP}))
    last = receiver.footprint()
    time.sleep(1.2)  # a statistics line after the last guess
    reg3_lines = [line for line in receiver.lines() if line.startswith("REG3 | Weg")]
    figures.add("REG2 guesses in all", total)
    figures.add("receiver CPU while guessed at", round(cpu_percent(first, last), 1), "%")
    figures.add("VmRSS before/after", "%d/%d" % (first.rss_kb, last.rss_kb), "kB")
    figures.add("REG3 lines in the receiver log", len(reg3_lines))
    figures.add("paths before/after", "%d/%d" % (stats_before[1], receiver.stats()[1]))
    figures.check(receiver.count(r"^REG3 \| Weg") == reg3_before == len(HONEST_LINKS) + len(OTHER_GROUP_LINKS),
                  "unexpected REG3 lines: %r" % reg3_lines)
    real = {re.match(r"REG3 \| Weg ([\d.]+):", line).group(1) for line in reg3_lines}
    figures.check(real == set(HONEST_LINKS + OTHER_GROUP_LINKS), "a path from elsewhere: %r" % reg3_lines)
    figures.check(receiver.stats()[1] == stats_before[1], "the receiver's paths changed from %d to %d"
                  % (stats_before[1], receiver.stats()[1]))

    honest.stop()
    summary = honest.summary(10)
    figures.add("honest sender: datagrams acknowledged", "%d/%d" % (10 * summary["acks"], summary["sent"]))
    figures.check(10 * summary["acks"] >= 0.98 * summary["sent"] - 20, "the honest stream suffered: %r" % summary)
    figures.check(listener.stream_count() >= 0.98 * summary["sent"], "the listener got %d of %d honest datagrams"
                  % (listener.stream_count(), summary["sent"]))


if __name__ == "__main__":
    main("REG2 with guessed ids", body)
