#!/usr/bin/env python3
"""The SRT listener goes away for 10 s while a sender streams 20 Mbit/s
(1316-byte payloads in SRT data packets) and then comes back, as when OBS's
media source is restarted. Every forwarded datagram then meets a closed
port; the receiver may say so, but must not spin, must not lose the group,
and must forward again by itself as soon as the port is back. Once the
sender stops, the receiver must fall idle.
"""

import time

from hostile_lib import cpu_percent, main, start_sender, start_stack, wait_until

LINKS = ["127.0.0.2", "127.0.0.3"]
MBPS = 20
PAYLOAD = 1316
BEFORE_S, ABSENT_S, AFTER_S = 2.0, 10.0, 3.0
# Generous ceilings on a busy machine; streaming alone costs about 5 %.
ABSENT_CPU_PERCENT = 50.0
IDLE_CPU_PERCENT = 2.0
RESUME_S = 1.0
RSS_GROWTH_KB = 8 * 1024
REFUSED = "Connection refused"


def body(args, figures):
    receiver, listener, sampler = start_stack(args)
    sender = start_sender(args, receiver, LINKS, mbps=MBPS, seconds=BEFORE_S + ABSENT_S + AFTER_S, keepalive_ms=100)
    sender.registered(5)
    sender.dialed(5)
    datagrams_per_s = MBPS * 1e6 / 8 / (PAYLOAD + 16)
    time.sleep(BEFORE_S)
    figures.check(listener.count() > 0.8 * datagrams_per_s * BEFORE_S,
                  "only %d datagrams reached the listener before it went away" % listener.count())

    listener.close()
    gone = receiver.footprint()
    gone_line = len(receiver.lines())
    time.sleep(ABSENT_S)
    back_line = len(receiver.lines())
    back = receiver.footprint()
    listener.mark()
    listener.open()
    reopened = time.monotonic()
    before_back = listener.count()
    wait_until("forwarding to resume", lambda: listener.first_after, RESUME_S + 2, interval=0.05)
    resumed_after = listener.first_after - reopened

    summary = sender.summary(AFTER_S + 10)
    after_count = listener.count() - before_back
    stopped = time.monotonic()
    time.sleep(0.5)
    idle_from = receiver.footprint()
    time.sleep(3.0)
    idle_to = receiver.footprint()

    absent_lines = receiver.lines()[gone_line:back_line]
    refused = sum(1 for line in absent_lines if REFUSED in line)
    other_lines = [line for line in absent_lines if REFUSED not in line and not line.startswith("groups=")]
    sent_absent = int(datagrams_per_s * (back.time - gone.time))
    absent_cpu = sampler.cpu_windows(gone.time, back.time)
    figures.add("datagrams sent while the listener was away (about)", sent_absent)
    figures.add("'%s' lines while away" % REFUSED, refused)
    figures.add("'%s' lines per second" % REFUSED, round(refused / (back.time - gone.time), 1), "/s")
    figures.add("other log lines while away", len(other_lines))
    figures.add("receiver CPU while away, median of 1 s spans", round(sorted(absent_cpu)[len(absent_cpu) // 2], 1)
                if absent_cpu else "-", "%")
    figures.add("receiver CPU while away, whole stretch", round(cpu_percent(gone, back), 1), "%")
    figures.add("receiver CPU after the sender stopped", round(cpu_percent(idle_from, idle_to), 1), "%")
    figures.add("VmRSS when the listener left/came back", "%d/%d" % (gone.rss_kb, back.rss_kb), "kB")
    figures.add("fds when the listener left/came back", "%d/%d" % (gone.fds, back.fds))
    figures.add("forwarding resumed after the listener came back", round(resumed_after * 1000), "ms")
    figures.add("datagrams forwarded after the return", after_count)
    figures.add("sender: sent/acks", "%d/%d" % (summary["sent"], summary["acks"]))

    figures.check(receiver.alive(), "the receiver died")
    figures.check(cpu_percent(gone, back) <= ABSENT_CPU_PERCENT,
                  "%.0f %% CPU while the listener was away (at most %.0f)"
                  % (cpu_percent(gone, back), ABSENT_CPU_PERCENT))
    figures.check(cpu_percent(idle_from, idle_to) <= IDLE_CPU_PERCENT,
                  "%.1f %% CPU with nothing to do (at most %.0f): a busy loop"
                  % (cpu_percent(idle_from, idle_to), IDLE_CPU_PERCENT))
    figures.check(0 < refused <= 1.05 * sent_absent + 50,
                  "%d refusal lines for about %d datagrams" % (refused, sent_absent))
    figures.check(not other_lines, "unexpected lines while the listener was away: %r" % other_lines[:5])
    figures.check(back.rss_kb - gone.rss_kb <= RSS_GROWTH_KB,
                  "VmRSS grew by %d kB while the listener was away" % (back.rss_kb - gone.rss_kb))
    figures.check(back.fds == gone.fds, "fds went from %d to %d" % (gone.fds, back.fds))
    figures.check(resumed_after <= RESUME_S, "forwarding resumed only %.1f s after the listener came back"
                  % resumed_after)
    figures.check(after_count >= 0.8 * datagrams_per_s * (stopped - reopened - 1.0),
                  "only %d datagrams forwarded in the %.1f s after the return" % (after_count, stopped - reopened))
    figures.check(receiver.count(r"^REG1 \|") == 1 and receiver.count(r"^GRUPPE \|") == 0,
                  "the group did not survive the listener's absence")


if __name__ == "__main__":
    main("SRT listener absent", body)
