#!/usr/bin/env python3
"""A REG1 flood: waves of 5000 REG1 from 5000 fresh source ports with 5000
random keys, every 2 s, in two rounds of five waves. Each REG1 is answered
with an id but leaves nothing behind: a group is made only by the first
REG2 that brings a valid id back. So the receiver holds no group but the
honest ones, its memory stays flat and its sockets stay where they were,
round after round. Meanwhile an honest sender streams through it and
probes it, and a second one registers in the middle of the flood: neither
may notice the flood. Under a descriptor limit too low for 5000 sockets at
once the waves shrink to what it allows.
"""

import random
import time

from hostile_lib import REG2, main, packet_type, reg1, start_sender, start_stack, udp_socket

WAVE = 5000
WAVES = 5
PERIOD = 2.0
ADDRESSES = ["127.0.0.%d" % n for n in range(10, 30)]
HONEST_LINKS = ["127.0.0.2", "127.0.0.3"]
LATE_LINKS = ["127.0.0.4", "127.0.0.5"]
# Sound ceilings, far above what a receiver doing constant work per REG1
# needs (about 0.1 s a wave), far below a stall.
WAVE_ANSWER_S = 1.5
PROBE_P99_MS = 500.0
LATE_REGISTRATION_MS = 1000
# What 25000 groups of about a kilobyte each took when a REG1 made one, and
# slack.
PEAK_GROWTH_KB = 100 * 1024
SECOND_ROUND_GROWTH_KB = 8 * 1024
# Group time-out 8 s, swept every 2 s, and slack.
CLEANUP_S = 14


def wave(receiver_port, size, after_send):
    """size REG1 from fresh sockets; returns (answered, seconds to the last REG2)."""
    sockets = [udp_socket(ADDRESSES[i % len(ADDRESSES)]) for i in range(size)]
    try:
        for s in sockets:
            s.setblocking(False)
        sent = time.monotonic()
        for s in sockets:
            s.sendto(reg1(random.randbytes(128)), ("127.0.0.1", receiver_port))
        after_send()
        pending = set(sockets)
        last = sent
        while pending and time.monotonic() < sent + PERIOD - 0.1:
            time.sleep(0.02)
            for s in list(pending):
                try:
                    if packet_type(s.recv(600)) == REG2:
                        pending.discard(s)
                        last = time.monotonic()
                except BlockingIOError:
                    pass
        answered = size - len(pending)
        return answered, (last - sent) if not pending else None
    finally:
        for s in sockets:
            s.close()


def flood_round(receiver, figures, label, size, on_wave=None):
    times = []
    answered = 0
    for n in range(WAVES):
        started = time.monotonic()
        got, took = wave(receiver.listen_port, size, lambda n=n: on_wave and on_wave(n))
        answered += got
        times.append(took)
        print("%s wave %d: %d/%d answered within %.1f s, the last after %s s"
              % (label, n, got, size, PERIOD - 0.1, "-" if took is None else "%.3f" % took), flush=True)
        time.sleep(max(0.0, started + PERIOD - time.monotonic()))
    figures.add("%s: REG1 answered" % label, "%d/%d" % (answered, size * WAVES))
    complete = [t for t in times if t is not None]
    worst = max(complete) if len(complete) == len(times) else None
    figures.add("%s: wave answer time, first wave" % label, "-" if times[0] is None else round(times[0], 3), "s")
    figures.add("%s: wave answer time, worst wave" % label,
                "> %.1f" % (PERIOD - 0.1) if worst is None else round(worst, 3), "s")
    figures.check(worst is not None and worst <= WAVE_ANSWER_S,
                  "%s: a wave of %d REG1 took %s to answer (at most %.1f s): the receiver stalls"
                  % (label, size, "over %.1f s" % (PERIOD - 0.1) if worst is None else "%.2f s" % worst,
                     WAVE_ANSWER_S))


def body(args, figures):
    size = args.sized("REG1 per wave", WAVE)
    receiver, listener, sampler = start_stack(args)
    honest = start_sender(args, receiver, HONEST_LINKS, mbps=2, seconds=2 * WAVES * PERIOD + 2 * CLEANUP_S,
                          keepalive_ms=50, name="honest")
    honest.registered(5)
    time.sleep(1)
    base = receiver.footprint()
    figures.add("baseline VmRSS", base.rss_kb, "kB")
    figures.add("baseline fds", base.fds)

    late = {}

    def start_late(n):
        if n == WAVES // 2:
            late["sender"] = start_sender(args, receiver, LATE_LINKS, mbps=2, seconds=3, keepalive_ms=50,
                                          register_timeout_ms=15000, name="late")

    flood_start = time.monotonic()
    first_line = len(receiver.lines())
    flood_round(receiver, figures, "round 1", size, start_late)
    round1_end = time.monotonic()
    try:
        registration_ms, _, _ = late["sender"].registered(20)
    except AssertionError as error:
        registration_ms = None
        figures.check(False, "a sender registering during the flood: %s" % error)
    figures.add("late sender registration time", "-" if registration_ms is None else registration_ms, "ms")
    if registration_ms is not None:
        figures.check(registration_ms <= LATE_REGISTRATION_MS,
                      "a sender registering during the flood needed %d ms (at most %d)"
                      % (registration_ms, LATE_REGISTRATION_MS))
        figures.check(late["sender"].summary(30)["acks"] > 0, "the late sender's stream was never acknowledged")

    # Back to the honest group only; a group a REG1 had made would go
    # after the time-out.
    groups = receiver.wait_for_groups(lambda g, p: g <= 1, CLEANUP_S + PERIOD, "the flood's groups to go")
    round1_clean = time.monotonic()
    peak_groups = receiver.peak_groups(first_line)
    after1 = receiver.footprint()
    peak1 = sampler.peak_rss_kb(flood_start, round1_clean)
    figures.add("round 1: groups in the receiver, peak", peak_groups)
    figures.add("round 1: VmRSS peak", peak1, "kB")
    figures.add("round 1: VmRSS after the time-outs", after1.rss_kb, "kB")
    figures.add("round 1: fds peak", sampler.peak_fds(flood_start, round1_clean))
    figures.add("round 1: fds after the time-outs", after1.fds)
    figures.add("round 1: cleanup after the last wave", round(round1_clean - round1_end, 1), "s")
    figures.add("round 1: receiver CPU, median of 1 s spans", round(sampler.cpu_median(flood_start, round1_end), 1),
                "%")
    figures.check(groups[0] == 1, "the honest group is gone after the flood")
    # The honest sender and the late one.
    figures.check(peak_groups <= 2, "the flood's REG1 made groups: %d at the peak" % peak_groups)
    figures.check(peak1 - base.rss_kb <= PEAK_GROWTH_KB,
                  "VmRSS grew by %d kB during the flood (at most %d)" % (peak1 - base.rss_kb, PEAK_GROWTH_KB))
    figures.check(after1.fds == base.fds, "fds %d after the time-outs, %d before" % (after1.fds, base.fds))

    flood_round(receiver, figures, "round 2", size)
    round2_end = time.monotonic()
    receiver.wait_for_groups(lambda g, p: g <= 1, CLEANUP_S + PERIOD, "the second flood's groups to go")
    after2 = receiver.footprint()
    figures.add("round 2: VmRSS peak", sampler.peak_rss_kb(round1_clean, time.monotonic()), "kB")
    figures.add("round 2: VmRSS after the time-outs", after2.rss_kb, "kB")
    figures.add("round 2: fds after the time-outs", after2.fds)
    figures.add("round 2: cleanup after the last wave", round(time.monotonic() - round2_end, 1), "s")
    figures.check(after2.rss_kb - after1.rss_kb <= SECOND_ROUND_GROWTH_KB,
                  "a second, equal flood left %d kB more behind (at most %d): memory does not level off"
                  % (after2.rss_kb - after1.rss_kb, SECOND_ROUND_GROWTH_KB))
    figures.check(after2.fds == base.fds, "fds %d after the second flood, %d before" % (after2.fds, base.fds))

    honest.stop()
    summary = honest.summary(10)
    figures.add("honest sender: probes echoed", "%d/%d" % (summary["echoed"], summary["probes"]))
    figures.add("honest sender: datagrams acknowledged", "%d/%d" % (10 * summary["acks"], summary["sent"]))
    figures.add("honest sender: probe round trip median", summary["rtt_median"], "ms")
    figures.add("honest sender: probe round trip p99", summary["rtt_p99"], "ms")
    figures.add("honest sender: probe round trip max", summary["rtt_max"], "ms")
    figures.check(summary["rtt_p99"] <= PROBE_P99_MS,
                  "the honest sender's keepalive round trip reached %.0f ms at p99 (at most %.0f): "
                  "the flood stalls the receiver" % (summary["rtt_p99"], PROBE_P99_MS))
    figures.check(summary["echoed"] >= 0.9 * summary["probes"],
                  "only %d of %d keepalives came back" % (summary["echoed"], summary["probes"]))
    figures.check(10 * summary["acks"] >= 0.95 * summary["sent"] - 20,
                  "only %d of the honest sender's %d datagrams acknowledged" % (10 * summary["acks"], summary["sent"]))
    figures.check(receiver.alive(), "the receiver died")
    figures.check(listener.count() > 0, "nothing reached the SRT listener")


if __name__ == "__main__":
    main("REG1 flood", body)
