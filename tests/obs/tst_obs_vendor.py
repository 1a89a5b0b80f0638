#!/usr/bin/env python3
"""The plug-in's statistics for obs-websocket's clients, and its log lines in
the OBS log, inside a real OBS Studio 30 under Xvfb. Each case takes free
ports of its own (stored as the plug-in's settings).

Cases (one per CTest test, --case NAME):

vendor_stats  CallVendorRequest "tavirel-srtla" / "GetStats" answers with the
              statistics document; the vendor event "StatsUpdated" comes
              once a second with the same document while the receiver runs,
              stops with the receiver ("Stopp" pressed in the dock) and comes
              again after "Start". A second client keeps asking GetStats
              while OBS quits: OBS quits cleanly.
vendor_unloaded_first
              obs-websocket loads after the plug-in (a copy of it as a
              per-user plug-in named after ours), so OBS unloads it first:
              GetStats and the events work, and OBS quits cleanly while a
              client asks GetStats back to back.
unload_order_under_valgrind
              The same under valgrind's memcheck, with GetStats asked and
              events sent up to the quit: no invalid access in the plug-in's
              code, its unload after obs-websocket's included.
log_flood     A REG1 flood on the receiver's port: the OBS log holds at most
              five REG1 lines in any second plus summaries that account for
              every REG1 the receiver took (the signal file's datagram count),
              the last summary after the flood; the receiver and
              obs-websocket answer promptly meanwhile.
ui_thread_flood
              20 000 REG1 from fresh ports (reg1_flood.py's addresses), each
              joined by a REG2, with the dock in view: OBS's user-interface thread answers an
              accessibility call (ui_thread_probe.py) within a bound all the
              while, through the groups' time-outs too; prints the round
              trips before, during and after.
ui_thread_forged_flood
              50 000 REG1 a second for 15 s, each from a source never seen
              before (forged_udp.py), with the dock and its log in view, in
              a network namespace of the test's own with OBS and everything
              it talks to: the same bound on the user-interface thread's
              longest stall, and OBS's resident memory within 64 MB of idle;
              prints the round trips and the memory before, during and
              after.
no_websocket  OBS without its obs-websocket module: the plug-in loads, says so
              in one line, runs the receiver (its start line in the OBS log,
              REG1 answered) and unloads cleanly.
"""

import argparse
import json
import os
import re
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import memcheck  # noqa: E402
from obs_session import (LOAD_LINE, UNLOAD_LINE, VENDOR_EVENTS, ObsError, check, run_in_session,  # noqa: E402
                         srtla_register, udp_ports_bound, wait_until)
from loopback import free_udp_port_pair  # noqa: E402
import private_network  # noqa: E402
from driver import kill, spawn  # noqa: E402
from ui_thread_probe import UiThreadProbe, summary  # noqa: E402
from websockets.sync.client import connect as ws_connect  # noqa: E402

VENDOR = "tavirel-srtla"
VENDOR_LINE = "[Tavirel SRTLA] obs-websocket: Vendor tavirel-srtla mit Anfrage GetStats"
ABSENT_LINE = "[Tavirel SRTLA] obs-websocket nicht verfügbar: keine Statistik über obs-websocket"
PREFIX = "[Tavirel SRTLA] "
# obs-websocket as a per-user plug-in whose name sorts after ours.
LATE_WEBSOCKET = "zz-obs-websocket"
# The document with no sender.
NO_SENDER = {"publishers": {}, "status": "ok"}
LINES_PER_SECOND = 5
SUMMARY = re.compile(r"^\[Tavirel SRTLA\] [A-Z0-9]+ \| (\d+) weitere Zeilen nicht ins OBS-Log geschrieben "
                     r"\(mehr als %d pro Sekunde\)$" % LINES_PER_SECOND)


def start_obs(obs, args, port, slow=1.0, **settings):
    """OBS with the plug-in on SRTLA port `port`; slow stretches the deadlines."""
    values = {"listenPort": port, "targetPort": port + 2}
    values.update(settings)
    obs.write_settings("Tavirel", "SRTLA OBS Plugin",
                       "[General]\n" + "".join("%s=%s\n" % item for item in values.items()))
    obs.install_plugin(args.build_dir, "obs_plugin")
    obs.start(timeout=60 * slow)
    obs.wait_for_log(LOAD_LINE, timeout=30 * slow)


def start_line(port):
    return "%sSTART | SRTLA UDP %d → SRT 127.0.0.1:%d" % (PREFIX, port, port + 2)


def get_stats(obs):
    response = obs.request("CallVendorRequest", vendorName=VENDOR, requestType="GetStats")
    check(response.get("vendorName") == VENDOR and response.get("requestType") == "GetStats",
          "CallVendorRequest answered %r" % response)
    return response.get("responseData")


def stats_events(obs, seconds):
    """(arrival, data) of the StatsUpdated events within `seconds`."""
    found = []
    for at, event in obs.collect_events(seconds):
        if event.get("eventType") != "VendorEvent":
            continue
        data = event.get("eventData", {})
        check(data.get("vendorName") == VENDOR and data.get("eventType") == "StatsUpdated",
              "unexpected vendor event %r" % data)
        found.append((at, data.get("eventData")))
    return found


def check_once_a_second(events, seconds, what):
    times = [at for at, _ in events]
    gaps = [round(b - a, 2) for a, b in zip(times, times[1:])]
    print("%s: %d StatsUpdated events in %.0f s, %s s apart" % (what, len(events), seconds, gaps))
    check(seconds - 2 <= len(events) <= seconds + 1,
          "%s: %d events in %.0f s, expected one a second" % (what, len(events), seconds))
    check(all(0.5 <= gap <= 1.6 for gap in gaps), "%s: events %s s apart" % (what, gaps))
    for _, data in events:
        check(data == NO_SENDER, "%s: event data %r, expected %r" % (what, data, NO_SENDER))


class StatsHammer(threading.Thread):
    """A second obs-websocket client that asks GetStats back to back until
    the connection ends; counts the answers and keeps any wrong one."""

    def __init__(self, port, slow=1.0):
        super().__init__(daemon=True)
        self.timeout = 10 * slow
        self.ws = ws_connect("ws://127.0.0.1:%d" % port, subprotocols=["obswebsocket.json"],
                             open_timeout=self.timeout, close_timeout=1)
        check(json.loads(self.ws.recv(timeout=self.timeout)).get("op") == 0, "no Hello")
        self.ws.send(json.dumps({"op": 1, "d": {"rpcVersion": 1, "eventSubscriptions": 0}}))
        check(json.loads(self.ws.recv(timeout=self.timeout)).get("op") == 2, "not Identified")
        self.answers = 0
        self.wrong = []

    def run(self):
        n = 0
        try:
            while True:
                n += 1
                self.ws.send(json.dumps({"op": 6, "d": {
                    "requestType": "CallVendorRequest", "requestId": str(n),
                    "requestData": {"vendorName": VENDOR, "requestType": "GetStats"}}}))
                d = json.loads(self.ws.recv(timeout=self.timeout)).get("d", {})
                status = d.get("requestStatus", {})
                data = d.get("responseData", {}).get("responseData")
                if status.get("result") and data == NO_SENDER:
                    self.answers += 1
                elif status.get("result") or len(self.wrong) < 5:
                    # Refusals are fine once OBS has begun to quit.
                    self.wrong.append((bool(status.get("result")), status, data))
        except Exception:  # the connection ends as OBS quits
            pass


def case_vendor_stats(obs, args):
    port = free_udp_port_pair(2)
    start_obs(obs, args, port, autoSource="false")
    obs.wait_for_log(VENDOR_LINE)
    obs.wait_for_log(start_line(port))
    check(get_stats(obs) == NO_SENDER, "GetStats answered %r, expected %r" % (get_stats(obs), NO_SENDER))
    obs.collect_events(0.1)  # events from before the check began

    check_once_a_second(stats_events(obs, 6), 6, "receiver running")

    dock = obs.open_dock()
    obs.press_button("Stopp", within=dock)
    wait_until("UDP %d free" % port, lambda: port not in udp_ports_bound(), 10)
    # The stop's own report comes at once; then nothing.
    stats_events(obs, 1.5)
    quiet = stats_events(obs, 4)
    print("receiver stopped: %d StatsUpdated events in 4 s" % len(quiet))
    check(not quiet, "%d StatsUpdated events while the receiver is stopped" % len(quiet))
    check(get_stats(obs) == NO_SENDER, "GetStats of a stopped receiver answered %r" % get_stats(obs))

    obs.press_button("Start", within=dock)
    wait_until("UDP %d bound again" % port, lambda: port in udp_ports_bound(), 10)
    stats_events(obs, 0.5)
    check_once_a_second(stats_events(obs, 5), 5, "receiver started again")

    hammer = StatsHammer(obs.websocket_port)
    hammer.start()
    wait_until("GetStats answered back to back", lambda: hammer.answers >= 50, 10)
    obs.quit_cleanly()
    hammer.join(10)
    refused = [w for w in hammer.wrong if not w[0]]
    print("GetStats answered %d times back to back, up to OBS's quit; then refused: %s"
          % (hammer.answers, [w[1].get("comment") for w in refused[:1]]))
    check(not [w for w in hammer.wrong if w[0]], "GetStats answered wrongly: %r" % hammer.wrong[:3])


def case_vendor_unloaded_first(obs, args):
    obs.install_own_module("obs-websocket", LATE_WEBSOCKET)
    port = free_udp_port_pair(2)
    start_obs(obs, args, port, autoSource="false")
    obs.wait_for_log(VENDOR_LINE)
    obs.wait_for_log(start_line(port))
    check(get_stats(obs) == NO_SENDER, "GetStats answered %r, expected %r" % (get_stats(obs), NO_SENDER))
    obs.collect_events(0.1)
    check_once_a_second(stats_events(obs, 4), 4, "receiver running")
    hammer = StatsHammer(obs.websocket_port)
    hammer.start()
    wait_until("GetStats answered back to back", lambda: hammer.answers >= 50, 10)
    obs.quit_cleanly()
    hammer.join(10)
    check(not [w for w in hammer.wrong if w[0]], "GetStats answered wrongly: %r" % hammer.wrong[:3])
    log = obs.log_lines()
    websocket_gone = [i for i, line in enumerate(log) if "[obs-websocket] [obs_module_unload] Finished" in line]
    unloaded = [i for i, line in enumerate(log) if UNLOAD_LINE in line]
    check(websocket_gone and unloaded and websocket_gone[0] < unloaded[0],
          "obs-websocket was not unloaded before the plug-in")
    print("obs-websocket unloaded before the plug-in; GetStats answered %d times up to the quit" % hammer.answers)


def case_unload_order_under_valgrind(obs, args):
    slow = 6.0
    memcheck.start_under_memcheck(obs)
    obs.install_own_module("obs-websocket", LATE_WEBSOCKET)
    port = free_udp_port_pair(2)
    start_obs(obs, args, port, slow, autoSource="false")
    obs.wait_for_log(VENDOR_LINE, timeout=30 * slow)
    obs.wait_for_log(start_line(port), timeout=30 * slow)
    check(get_stats(obs) == NO_SENDER, "GetStats answered %r, expected %r" % (get_stats(obs), NO_SENDER))
    # Under memcheck, and beside other tests, a second of OBS takes longer.
    events = wait_until("a StatsUpdated event", lambda: stats_events(obs, 5), 12 * slow, interval=0)
    hammer = StatsHammer(obs.websocket_port, slow)
    hammer.start()
    wait_until("GetStats answered back to back", lambda: hammer.answers >= 10, 10 * slow)
    obs.quit_cleanly(within=120)
    hammer.join(10 * slow)
    print("%d StatsUpdated event(s) in 5 s, GetStats answered %d times up to the quit"
          % (len(events), hammer.answers))
    log = obs.log_lines()
    websocket_gone = [i for i, line in enumerate(log) if "[obs-websocket] [obs_module_unload] Finished" in line]
    unloaded = [i for i, line in enumerate(log) if UNLOAD_LINE in line]
    check(websocket_gone and unloaded and websocket_gone[0] < unloaded[0],
          "obs-websocket was not unloaded before the plug-in")
    memcheck.check_our_code(obs)


def udp_sockets(count):
    sockets = []
    for i in range(count):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("127.0.0.%d" % (10 + i), 0))
        s.setblocking(False)
        sockets.append(s)
    return sockets


def signal_packets(obs):
    try:
        with open(os.path.join(obs.tmp_dir, "Tavirel", "tavirel-srtla-signal.json"), encoding="utf-8") as f:
            return json.load(f).get("packets")
    except (OSError, ValueError):
        return None  # not written yet, or being replaced


def flood(port, seconds, per_second, sockets):
    """REG1 with fresh keys from a few sockets, paced, each answer's id joined
    from the socket it came to, so that each REG1 replaces that socket's
    group; returns (REG1 sent, REG2 sent)."""
    sent = joined = 0
    started = time.monotonic()
    while time.monotonic() - started < seconds:
        due = int((time.monotonic() - started) * per_second)
        while sent < due:
            s = sockets[sent % len(sockets)]
            try:
                s.sendto(b"\x92\x00" + os.urandom(128) + bytes(128), ("127.0.0.1", port))
            except BlockingIOError:
                pass
            sent += 1
        for s in sockets:
            try:
                while True:
                    answer = s.recv(2048)
                    if len(answer) == 258 and answer[:2] == b"\x92\x01":
                        s.sendto(answer, ("127.0.0.1", port))
                        joined += 1
            except BlockingIOError:
                pass
        time.sleep(0.002)
    return sent, joined


def case_log_flood(obs, args):
    port = free_udp_port_pair(2)
    start_obs(obs, args, port, autoSource="false")
    obs.wait_for_log(start_line(port))
    sockets = udp_sockets(8)
    seconds, per_second = 6, 2000
    worst = {"REG1 answer": 0.0, "GetVersion": 0.0}
    done = threading.Event()
    result = {}

    def run_flood():
        result["sent"], result["joined"] = flood(port, seconds, per_second, sockets)
        done.set()

    flooder = threading.Thread(target=run_flood, daemon=True)
    started = time.monotonic()
    flooder.start()
    try:
        # Meanwhile the receiver and obs-websocket answer promptly.
        while not done.is_set():
            t = time.monotonic()
            _, answer = srtla_register(port, timeout=3.0)
            check(answer is not None, "no REG2 within 3 s during the flood")
            worst["REG1 answer"] = max(worst["REG1 answer"], time.monotonic() - t)
            t = time.monotonic()
            obs.request("GetVersion", timeout=5)
            worst["GetVersion"] = max(worst["GetVersion"], time.monotonic() - t)
            time.sleep(0.2)
        flooder.join()
    finally:
        for s in sockets:
            s.close()
    flood_end = time.monotonic()
    print("flood: %d REG1 in %.1f s; worst REG1 answer %.3f s, worst GetVersion %.3f s"
          % (result["sent"], flood_end - started, worst["REG1 answer"], worst["GetVersion"]))
    check(worst["REG1 answer"] < 1.0 and worst["GetVersion"] < 2.0, "OBS answered slowly during the flood")

    # The last summary comes a second after the flood without another line;
    # the signal file's count settles within its second.
    def settled():
        first = signal_packets(obs)
        time.sleep(1.2)
        return first is not None and first == signal_packets(obs) and first
    received = wait_until("the signal file's datagram count to settle", settled, 10)
    time.sleep(1.0)

    # REG1 for each REG1, GRUPPE for each group a REG1 from the same socket
    # replaced: both flooded, each bounded on its own.
    tallies = {}
    for tag in ("REG1", "GRUPPE"):
        lines = obs.timed_log_lines(PREFIX + tag + " | ")
        written = [at for at, text in lines if not SUMMARY.match(text)]
        summaries = [(at, int(SUMMARY.match(text).group(1))) for at, text in lines if SUMMARY.match(text)]
        summarised = sum(count for _, count in summaries)
        tallies[tag] = (written, summaries, summarised)
        print("OBS log: %d %s lines written, %d summaries for %d more"
              % (len(written), tag, len(summaries), summarised))
        # OBS stamps a line as it writes it, a millisecond or two after the
        # plug-in's own clock admitted it.
        crowded = [(written[i - LINES_PER_SECOND], at) for i, at in enumerate(written)
                   if i >= LINES_PER_SECOND and at - written[i - LINES_PER_SECOND] < 0.95]
        check(not crowded, "more than %d %s lines within a second of the OBS log: %s"
              % (LINES_PER_SECOND, tag, crowded[:3]))
        check(len(summaries) >= seconds - 1, "%d %s summaries for a %d s flood" % (len(summaries), tag, seconds))
        gaps = [round(b[0] - a[0], 2) for a, b in zip(summaries, summaries[1:])]
        check(all(gap >= 0.95 for gap in gaps), "%s summaries %s s apart" % (tag, gaps))
    written, summaries, summarised = tallies["REG1"]
    # Every REG1 the receiver took (it took nothing else but the flood's
    # REG2) is in the log, as a line or in a summary; the last summary came
    # after the flood.
    print("the receiver took %d datagrams, %d of them REG2" % (received, result["joined"]))
    check(len(written) + summarised == received - result["joined"],
          "%d REG1 lines + %d summarised, but the receiver took %d REG1"
          % (len(written), summarised, received - result["joined"]))
    last_line = obs.timed_log_lines(PREFIX + "REG1 | Neue Gruppe")[-1][0]
    check(summaries[-1][0] > last_line, "no REG1 summary after the flood's last line in the log")
    obs.quit_cleanly()


HOSTILE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "hostile")
# Waves of REG1 from fresh source ports, each answer's id joined from the
# socket it came to, in a process of its own so that its work does not
# delay the probe's answers. 20 addresses hold 320 groups: the rest take
# the places of the stalest.
FLOOD_PROGRAM = """
import sys, time
sys.path.insert(0, sys.argv[1])
from hostile_lib import REG2, REG3, packet_type, reg1, reg2, udp_socket
from reg1_flood import ADDRESSES, PERIOD
import random
port, waves, size = int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
target = ("127.0.0.1", port)
for n in range(waves):
    started = time.monotonic()
    sockets = [udp_socket(ADDRESSES[i % len(ADDRESSES)]) for i in range(size)]
    for s in sockets:
        s.setblocking(False)
        s.sendto(reg1(random.randbytes(128)), target)
    answered = joined = 0
    pending = set(sockets)
    while pending and time.monotonic() < started + PERIOD - 0.1:
        time.sleep(0.02)
        for s in list(pending):
            try:
                answer = s.recv(600)
            except BlockingIOError:
                continue
            if packet_type(answer) == REG2:
                answered += 1
                s.sendto(reg2(answer[2:]), target)
            else:
                joined += packet_type(answer) == REG3
                pending.discard(s)
    for s in sockets:
        s.close()
    print("wave %d: %d of %d REG1 answered, %d joined" % (n, answered, size, joined), flush=True)
    time.sleep(max(0.0, started + PERIOD - time.monotonic()))
"""
FLOOD_WAVES, FLOOD_WAVE_SIZE = 4, 5000
# The engine drops a group whose link fell silent 8 s after its last word,
# in a sweep every 2 s: all of the flood's groups are gone by then.
GROUPS_GONE_S = 14
# The user-interface thread's longest stall allowed during the flood and
# the time-outs; the thread answers within milliseconds when idle. Lines
# that each rebuilt the log box stalled it for seconds.
UI_STALL_BOUND_S = 1.0


def start_watched_obs(obs, args):
    """OBS with the receiver running, as a streamer watching it has it: the
    dock in view, its log open; then 3 s of the probe's round trips before
    anything happens. Returns the port, the probe and when it began."""
    port = free_udp_port_pair(2)
    start_obs(obs, args, port, autoSource="false")
    obs.wait_for_log(start_line(port))
    dock = obs.open_dock()
    obs.widgets().toggle("check box", "Protokoll", 10, dock)
    probe = UiThreadProbe(obs.bus.address)
    probe.start()
    began = time.monotonic()
    time.sleep(3)
    return port, probe, began


def longest_stall(probe, began, flood_start, flood_end, ended):
    """Prints the probe's round trips before, during and after the flood;
    returns the longest one from the flood's start on, in seconds."""
    phases = [("before the flood", began, flood_start), ("during the flood", flood_start, flood_end),
              ("after the flood, through the groups' time-outs", flood_end, ended)]
    worst = 0.0
    for name, start, end in phases:
        figures = summary(probe.between(start, end))
        print("UI thread round trips %s (%.1f s): %d calls, median %s ms, p99 %s ms, longest %s ms"
              % (name, end - start, figures["count"], figures["median"], figures["p99"], figures["max"]))
        check(figures["count"] > 0, "no round trip %s" % name)
        if start >= flood_start:
            worst = max(worst, figures["max"] / 1000)
    return worst


def case_ui_thread_flood(obs, args):
    port, probe, began = start_watched_obs(obs, args)
    flood_start = time.monotonic()
    flood = subprocess.run([sys.executable, "-c", FLOOD_PROGRAM, HOSTILE_DIR, str(port), str(FLOOD_WAVES),
                            str(FLOOD_WAVE_SIZE)], capture_output=True, text=True, timeout=120)
    print(flood.stdout.strip())
    check(flood.returncode == 0, "the flood failed: %s" % flood.stderr.strip()[-2000:])
    flood_end = time.monotonic()
    time.sleep(GROUPS_GONE_S)
    obs.check_running()
    probe.stop()
    worst = longest_stall(probe, began, flood_start, flood_end, time.monotonic())
    timeouts = obs.timed_log_lines(PREFIX + "GRUPPE | ")
    print("OBS log: %d GRUPPE lines, the flood's time-outs among them" % len(timeouts))
    check(timeouts, "the flood's groups never went")
    check(worst <= UI_STALL_BOUND_S, "the user-interface thread stalled for %.3f s (at most %.2f s)"
          % (worst, UI_STALL_BOUND_S))
    obs.quit_cleanly()


FORGED_UDP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "forged_udp.py")
FORGED_RATE, FORGED_SECONDS = 50000, 15
# A sender that reached less than this share of the rate asked did not load
# the receiver as the case says.
FORGED_RATE_FLOOR = 0.5
# A REG1 stores nothing until its REG2 comes back, so a flood of them may
# cost OBS no more than the log's and the event loop's working set.
FORGED_GROWTH_KB = 64 * 1024
FORGED_RESULT = re.compile(r"^forged: sent=(\d+) seconds=([\d.]+) rate=([\d.]+)$", re.M)


def resident_kb(pid):
    with open("/proc/%d/status" % pid, encoding="ascii") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise ObsError("no VmRSS for process %d" % pid)


def resident_peak_kb(pid, until, interval=0.25):
    """The most resident memory of process pid seen until until() is true."""
    peak = resident_kb(pid)
    while not until():
        time.sleep(interval)
        peak = max(peak, resident_kb(pid))
    return peak


def case_ui_thread_forged_flood(obs, args):
    port, probe, began = start_watched_obs(obs, args)
    pid = obs.obs.pid
    idle_kb = resident_kb(pid)
    flood_start = time.monotonic()
    # A process of its own: its sending does not delay the probe's answers.
    flooder = spawn([sys.executable, FORGED_UDP, "--port", str(port), "--rate", str(FORGED_RATE),
                     "--seconds", str(FORGED_SECONDS)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        flood_kb = resident_peak_kb(pid, lambda: flooder.poll() is not None)
        out, err = flooder.communicate(timeout=30)
    finally:
        kill(flooder)
    flood_end = time.monotonic()
    flood_result = FORGED_RESULT.search(out)
    print(out.strip())
    check(flooder.returncode == 0 and flood_result, "the forged flood failed: %s" % (err.strip()[-2000:] or out))
    end_kb = resident_kb(pid)
    settle_until = flood_end + GROUPS_GONE_S
    later_kb = resident_peak_kb(pid, lambda: time.monotonic() >= settle_until)
    after_kb = resident_kb(pid)
    obs.check_running()
    print("the receiver took %s datagrams (the signal file's count)" % signal_packets(obs))
    probe.stop()
    worst = longest_stall(probe, began, flood_start, flood_end, time.monotonic())
    peak_kb = max(flood_kb, later_kb)
    print("OBS resident memory: idle %.1f MB, at the flood's end %.1f MB, %d s later %.1f MB, peak %.1f MB "
          "(+%.1f MB over idle, at most +%d MB)"
          % (idle_kb / 1024, end_kb / 1024, GROUPS_GONE_S, after_kb / 1024, peak_kb / 1024,
             (peak_kb - idle_kb) / 1024, FORGED_GROWTH_KB // 1024))
    problems = []
    rate = float(flood_result.group(3))
    if rate < FORGED_RATE * FORGED_RATE_FLOOR:
        problems.append("the forged flood reached %.0f REG1/s of %d asked" % (rate, FORGED_RATE))
    if worst > UI_STALL_BOUND_S:
        problems.append("the user-interface thread stalled for %.3f s (at most %.2f s)" % (worst, UI_STALL_BOUND_S))
    if peak_kb - idle_kb > FORGED_GROWTH_KB:
        problems.append("OBS's resident memory grew %.1f MB over idle (at most %d MB)"
                        % ((peak_kb - idle_kb) / 1024, FORGED_GROWTH_KB // 1024))
    # Every figure above is printed before any of them fails the case.
    check(not problems, "; ".join(problems))
    obs.quit_cleanly()


def case_no_websocket(obs, args):
    port = free_udp_port_pair(2)
    start_obs(obs, args, port, autoSource="false")
    obs.wait_for_log(ABSENT_LINE)
    obs.wait_for_log(start_line(port))
    wait_until("UDP %d bound" % port, lambda: port in udp_ports_bound(), 20)
    key, answer = srtla_register(port)
    check(answer is not None and answer[2:130] == key, "REG1 on UDP %d not answered" % port)
    log = obs.log_lines()
    check(not [l for l in log if "[obs-websocket]" in l], "obs-websocket was loaded after all")
    check(sum(ABSENT_LINE in l for l in log) == 1, "the missing obs-websocket logged more than once")
    time.sleep(2)  # a statistics report or two without a vendor
    obs.quit_cleanly()
    check(UNLOAD_LINE in obs.log_text(), "no unload line")


CASES = {"vendor_stats": case_vendor_stats, "vendor_unloaded_first": case_vendor_unloaded_first,
         "unload_order_under_valgrind": case_unload_order_under_valgrind, "log_flood": case_log_flood,
         "ui_thread_flood": case_ui_thread_flood, "ui_thread_forged_flood": case_ui_thread_forged_flood,
         "no_websocket": case_no_websocket}
# Cases whose traffic must stay inside a network namespace of their own.
PRIVATE_NETWORK = {"ui_thread_forged_flood"}


def main():
    sys.stdout.reconfigure(line_buffering=True)
    parser = argparse.ArgumentParser()
    parser.add_argument("--case", required=True, choices=sorted(CASES))
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--work-dir", required=True)
    args = parser.parse_args()
    if args.case in PRIVATE_NETWORK:
        # OBS, its websocket, the probe and the flood then all live there.
        private_network.enter([sys.executable] + sys.argv)
    options = {"vendor_stats": {"event_subscriptions": VENDOR_EVENTS, "accessibility": True},
               "vendor_unloaded_first": {"event_subscriptions": VENDOR_EVENTS, "hidden_modules": ("obs-websocket",)},
               "unload_order_under_valgrind": {"event_subscriptions": VENDOR_EVENTS,
                                               "hidden_modules": ("obs-websocket",)},
               "ui_thread_flood": {"accessibility": True},
               "ui_thread_forged_flood": {"accessibility": True},
               "no_websocket": {"hidden_modules": ("obs-websocket",)}}.get(args.case, {})
    run_in_session(args.work_dir, lambda obs: CASES[args.case](obs, args), **options)


if __name__ == "__main__":
    main()
