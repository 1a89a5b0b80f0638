#!/usr/bin/env python3
"""The plug-in inside a real OBS Studio 30 under Xvfb.

Cases (one per CTest test, --case NAME):

default_source  An empty settings store: the load line, the media source
                "Tavirel SRTLA" in the current scene with exactly its four
                settings, the receiver answering REG1 on UDP 5000, a clean
                quit with the unload line.
stream          A live SRT stream from ffmpeg, through the multi-link bridge
                when it is built (else straight to the source's port 5002),
                plays in the source: media state playing and testsrc2's
                colour bars in the source's screenshot; OBS quits cleanly
                while the sender still streams.
dock_refused    Another module took the dock id first: the error line, the
                receiver never starts, OBS keeps running and quits cleanly.
passphrase      A passphrase with & # + % in the settings file: the source's
                address carries it percent-encoded; a caller with a wrong
                passphrase is refused and shows nothing, one with the right
                passphrase (through the bridge when it is built) plays.
latency         A caller asking for 20 ms of SRT latency (srt-live-transmit,
                through the bridge when it is built) settles on the source's
                2000 ms, read from the caller's own statistics, and plays.
quit_three_senders
                Three senders at once (a bridge with three links of its own
                and an ffmpeg caller each, so three sender keys): all links
                registered, datagrams flowing, the signal file at groups 3;
                then SIGINT while all three stream: the unload line, a clean
                exit within a bound, no crash report and no crash output
                before the unload line.
"""

import argparse
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from obs_session import (LOAD_LINE, UNLOAD_LINE, ObsError, check, kill, run_in_session, spawn,  # noqa: E402,F401
                         srtla_register, udp_ports_bound, wait_until)
from loopback import free_udp_ports  # noqa: E402
from srtla_sender import BARS, LINKS, bridge_command, bridge_registered, start_bridge, start_ffmpeg  # noqa: E402

SOURCE = "Tavirel SRTLA"
REFUSED_LINE = "[Tavirel SRTLA] Dock konnte nicht hinzugefügt werden"
SRTLA_PORT = 5000
SRT_PORT = 5002
EXPECTED_INPUT = "srt://127.0.0.1:%d?mode=listener&latency=2000000&lossmaxttl=40" % SRT_PORT
EXPECTED_SETTINGS = {"input": EXPECTED_INPUT, "is_local_file": False,
                     "restart_on_activate": True, "close_when_inactive": False}


def current_scene(obs):
    return obs.request("GetCurrentProgramScene")["currentProgramSceneName"]


def scene_source_names(obs, scene):
    return [item["sourceName"] for item in obs.request("GetSceneItemList", sceneName=scene)["sceneItems"]]


def wait_for_source(obs, timeout=20):
    scene = current_scene(obs)
    wait_until("%r in scene %r" % (SOURCE, scene), lambda: SOURCE in scene_source_names(obs, scene), timeout)
    return scene


def check_settings(obs):
    response = obs.request("GetInputSettings", inputName=SOURCE)
    check(response["inputKind"] == "ffmpeg_source", "source kind is %r" % response["inputKind"])
    check(response["inputSettings"] == EXPECTED_SETTINGS,
          "source settings are %r, expected %r" % (response["inputSettings"], EXPECTED_SETTINGS))


def check_receiver_answers(port=SRTLA_PORT):
    key, answer = srtla_register(port)
    check(answer is not None, "no answer to REG1 on UDP %d" % port)
    check(len(answer) == 258 and answer[:2] == b"\x92\x01" and answer[2:130] == key,
          "REG1 on UDP %d answered with %d bytes starting %s" % (port, len(answer), answer[:4].hex()))


def stats_page(obs):
    """(curl's exit code, the document) of the plug-in's statistics page."""
    out = subprocess.run(["curl", "-sS", "--fail", "--max-time", "5", "http://127.0.0.1:%d/stats" % obs.stats_port],
                         capture_output=True, text=True, timeout=15)
    return out.returncode, (json.loads(out.stdout) if out.returncode == 0 else None)


def quit_cleanly(obs, opened_srt):
    """The clean-quit check of every OBS driver (ObsSession.quit_cleanly)."""
    return obs.quit_cleanly(opened_srt=opened_srt)


def case_default_source(obs, args):
    obs.install_plugin(args.build_dir, "obs_plugin")
    started = time.monotonic()
    obs.start()
    line = obs.wait_for_log(LOAD_LINE)
    check(line.split(": ", 1)[-1].strip() == LOAD_LINE or line.endswith(LOAD_LINE), "load line is %r" % line)
    check(sum(LOAD_LINE in l for l in obs.log_lines()) == 1, "load line written more than once")
    scene = wait_for_source(obs)
    print("source in scene %r after %.1f s" % (scene, time.monotonic() - started))
    check(scene_source_names(obs, scene).count(SOURCE) == 1, "source added more than once")
    check_settings(obs)
    wait_until("UDP %d bound" % SRTLA_PORT, lambda: SRTLA_PORT in udp_ports_bound(), 20)
    print("UDP %d bound after %.1f s" % (SRTLA_PORT, time.monotonic() - started))
    check_receiver_answers()
    # The source is listening for SRT on its own port too.
    wait_until("UDP %d bound" % SRT_PORT, lambda: SRT_PORT in udp_ports_bound(), 20)
    # The receiver runs, so the statistics page is served, on the stored port.
    code, document = stats_page(obs)
    check(code == 0 and document.get("status") == "ok" and isinstance(document.get("publishers"), dict),
          "the statistics page on TCP %d answered %r (curl %d)" % (obs.stats_port, document, code))
    # Seconds after the start: no first-start wizard or message box beside
    # the main window, whose title names OBS's build.
    shown = obs.shown_windows()
    check(len(shown) == 1 and shown[0].startswith("OBS "), "OBS shows the windows %r" % shown)
    quit_cleanly(obs, opened_srt=True)
    check(SRTLA_PORT not in udp_ports_bound(), "UDP %d still bound after OBS quit" % SRTLA_PORT)
    check(stats_page(obs)[0] == 7, "the statistics page is still there after OBS quit")


def bar_matches(rows, width, height):
    """Per bar, the share of sampled pixels close to its colour."""
    shares = []
    for index, colour in enumerate(BARS):
        x = int((index + 0.5) * width / len(BARS))
        hits = total = 0
        for step in range(1, 20):
            y = int(step * height / 20)
            for dx in (-3, 0, 3):
                pixel = rows[y][x + dx]
                total += 1
                if all(abs(p - c) <= 60 for p, c in zip(pixel, colour)):
                    hits += 1
        shares.append(hits / total)
    return shares


def stop_processes(procs):
    for proc in procs:
        kill(proc)


def case_stream(obs, args):
    obs.install_plugin(args.build_dir, "obs_plugin")
    obs.start()
    obs.wait_for_log(LOAD_LINE)
    wait_for_source(obs)
    wait_until("UDP %d bound" % SRTLA_PORT, lambda: SRTLA_PORT in udp_ports_bound(), 20)
    before = obs.request("GetMediaInputStatus", inputName=SOURCE)["mediaState"]
    print("media state before the sender starts: %s" % before)
    log = open(os.path.join(obs.work_dir, "sender.log"), "wb")
    procs = []
    try:
        if args.bridge:
            bridge, bridge_port = start_bridge(args.bridge, SRTLA_PORT, log)
            procs.append(bridge)
            target = "127.0.0.1:%d" % bridge_port
            print("sender: ffmpeg -> bridge over %d links -> UDP %d" % (len(LINKS), SRTLA_PORT))
        else:
            target = "127.0.0.1:%d" % SRT_PORT
            print("sender: ffmpeg -> %s" % target)
        started = time.monotonic()
        callers = [start_ffmpeg(target, log)]
        procs.append(callers[0])

        def bars_shown():
            # Like a sending app, the caller dials again when the listener
            # is not there yet (the source reopens after each update).
            for proc in procs[:-1]:
                check(proc.poll() is None, "%s ended with %s" % (proc.args[0], proc.returncode))
            if procs[-1].poll() is not None:
                check(len(callers) < 8, "ffmpeg could not connect %d times" % len(callers))
                callers.append(start_ffmpeg(target, log))
                procs[-1] = callers[-1]
            width, height, rows = obs.screenshot(SOURCE, 640, 360)
            shares = bar_matches(rows, width, height)
            bars_shown.last = shares
            return min(shares) >= 0.6
        bars_shown.last = None
        try:
            wait_until("testsrc2's colour bars in the source", bars_shown, 60, interval=1.0)
        finally:
            print("bar colour shares: %s" % ["%.2f" % s for s in (bars_shown.last or [])])
        print("picture after %.1f s, %d caller start(s)" % (time.monotonic() - started, len(callers)))
        # The receiver's start repairs the source once more; with nothing
        # changed that must not restart the listener under the first caller.
        check(len(callers) == 1, "the caller had to dial %d times" % len(callers))
        state = obs.request("GetMediaInputStatus", inputName=SOURCE)["mediaState"]
        check(state == "OBS_MEDIA_STATE_PLAYING", "media state is %s" % state)
        first = obs.screenshot(SOURCE, 640, 360)[2]
        time.sleep(1.5)
        second = obs.screenshot(SOURCE, 640, 360)[2]
        check(first != second, "the picture does not move")
        obs.save_window_screenshot(os.path.join(obs.work_dir, "obs-window.png"))
        # Quit while the sender still streams.
        for proc in procs:
            check(proc.poll() is None, "%s ended early" % proc.args[0])
        quit_cleanly(obs, opened_srt=True)
    finally:
        log.close()
        stop_processes(procs)


def case_dock_refused(obs, args):
    # The thief's folder sorts before ours, so OBS loads it first.
    obs.install_plugin(args.build_dir, "test_dock_thief")
    obs.install_plugin(args.build_dir, "obs_plugin")
    check(sorted(os.listdir(obs.plugins_dir))[0] != "tavirel-srtla", "dock thief would load after the plug-in")
    obs.start()
    obs.wait_for_log("[dock thief] took the dock id")
    obs.wait_for_log(REFUSED_LINE)
    log = obs.log_lines()
    load_at = next(i for i, l in enumerate(log) if LOAD_LINE in l)
    refused_at = next(i for i, l in enumerate(log) if REFUSED_LINE in l)
    check(load_at < refused_at, "refusal logged before the load line")
    check(any(line.startswith("error: " + REFUSED_LINE) for line in obs.console_lines()),
          "refusal not logged at the error level")
    # OBS goes on: it finishes loading, answers requests and shows its scene.
    obs.wait_for_log("Switched to scene")
    obs.request("GetVersion")
    time.sleep(1.5)  # past the receiver's start-up delay, had a dock survived
    obs.check_running()
    check(SRTLA_PORT not in udp_ports_bound() or not args.exclusive_ports,
          "UDP %d bound although the dock was refused" % SRTLA_PORT)
    check(SOURCE not in scene_source_names(obs, current_scene(obs)), "source created by a refused dock")
    status = obs.quit()
    check(status == 0, "OBS exited with status %s" % status)


# The passphrase seeded into the settings file; SRT wants 10 to 79 characters.
PASSPHRASE = "aaaaaaaaaa&b#c+%"
# As it must appear in an ffmpeg SRT URL: ffmpeg percent-decodes the option
# (and reads a raw "+" as a space), so & # + % are all encoded.
PASSPHRASE_IN_URL = "aaaaaaaaaa%26b%23c%2B%25"
# The same passphrase without its last character.
WRONG_PASSPHRASE_IN_URL = "aaaaaaaaaa%26b%23c%2B"
# libsrt's words when the listener refuses a caller's passphrase.
REFUSED_PASSPHRASE = ("Incorrect passphrase", "BADSECRET")


def read_text(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def open_log(obs, name):
    return open(os.path.join(obs.work_dir, name), "wb")


def start_path(obs, args, log):
    """Starts the bridge when it is built; returns (processes, SRT address to call)."""
    wait_until("UDP %d bound" % SRTLA_PORT, lambda: SRTLA_PORT in udp_ports_bound(), 20)
    if args.bridge:
        bridge, bridge_port = start_bridge(args.bridge, SRTLA_PORT, log)
        print("path: caller -> bridge over %d links -> UDP %d -> source on %d"
              % (len(LINKS), SRTLA_PORT, SRT_PORT))
        return [bridge], "127.0.0.1:%d" % bridge_port
    print("path: caller -> source on %d (no bridge built)" % SRT_PORT)
    return [], "127.0.0.1:%d" % SRT_PORT


def wait_for_bars(obs, what, extra_check, timeout):
    """Waits until the source's screenshot shows testsrc2's bars."""
    def bars_shown():
        extra_check()
        width, height, rows = obs.screenshot(SOURCE, 640, 360)
        shares = bar_matches(rows, width, height)
        bars_shown.last = shares
        return min(shares) >= 0.6
    bars_shown.last = None
    try:
        wait_until("testsrc2's colour bars in the source (%s)" % what, bars_shown, timeout, interval=1.0)
    finally:
        print("bar colour shares: %s" % ["%.2f" % s for s in (bars_shown.last or [])])


def case_passphrase(obs, args):
    # QSettings' ini format: a quoted value keeps every character as it is.
    obs.write_settings("Tavirel", "SRTLA OBS Plugin", '[General]\npassword="%s"\n' % PASSPHRASE)
    obs.install_plugin(args.build_dir, "obs_plugin")
    obs.start()
    obs.wait_for_log(LOAD_LINE)
    wait_for_source(obs)
    address = obs.request("GetInputSettings", inputName=SOURCE)["inputSettings"].get("input")
    print("source input: %s" % address)
    expected = EXPECTED_INPUT + "&passphrase=" + PASSPHRASE_IN_URL
    check(address == expected, "source input is %r, expected %r" % (address, expected))

    procs = []
    path_log = open_log(obs, "bridge.log")
    try:
        path, target = start_path(obs, args, path_log)
        procs += path

        def path_alive():
            for proc in path:
                check(proc.poll() is None, "%s ended with %s" % (proc.args[0], proc.returncode))

        def call(name, passphrase_in_url, attempts):
            """One caller per attempt, as (process, its log, start time,
            attempt): the listener may still be reopening when one dials."""
            for attempt in range(1, attempts + 1):
                log_path = os.path.join(obs.work_dir, "%s-%d.log" % (name, attempt))
                with open(log_path, "wb") as log:
                    started = time.monotonic()
                    caller = start_ffmpeg(target, log, "&passphrase=" + passphrase_in_url)
                procs.append(caller)
                yield caller, log_path, started, attempt

        # A caller with a wrong passphrase: the listener refuses it, at once.
        refused = False
        for caller, log_path, started, attempt in call("wrong-caller", WRONG_PASSPHRASE_IN_URL, 4):
            try:
                caller.wait(15)
            except subprocess.TimeoutExpired:
                raise ObsError("a caller with a wrong passphrase still streams after 15 s")
            path_alive()
            text = read_text(log_path)
            if any(word in text for word in REFUSED_PASSPHRASE):
                refused = True
                print("wrong passphrase refused after %.1f s (attempt %d), ffmpeg status %s"
                      % (time.monotonic() - started, attempt, caller.returncode))
                break
            print("wrong-passphrase caller ended without a refusal (attempt %d): %s"
                  % (attempt, text.strip().splitlines()[-1:] or "no output"))
        check(refused, "no caller with a wrong passphrase was refused for its passphrase")
        width, height, rows = obs.screenshot(SOURCE, 640, 360)
        shares = bar_matches(rows, width, height)
        print("after the refused caller: bar colour shares %s" % ["%.2f" % s for s in shares])
        # (The media state cannot tell: an open listener already counts as playing.)
        check(max(shares) < 0.2, "the source shows a picture after a wrong passphrase")

        # The right passphrase: the source plays.
        callers = call("caller", PASSPHRASE_IN_URL, 4)
        current = [next(callers)]

        def caller_streams():
            path_alive()
            caller, log_path, _, _ = current[0]
            if caller.poll() is None:
                return
            refusals = [line for line in read_text(log_path).splitlines()
                        if any(word in line for word in REFUSED_PASSPHRASE)]
            check(not refusals, "the listener refused the right passphrase: %s" % refusals[-1:])
            try:
                current[0] = next(callers)
            except StopIteration:
                raise ObsError("the caller with the right passphrase could not connect")
        first_started = current[0][2]
        wait_for_bars(obs, "right passphrase", caller_streams, 30)
        print("picture after %.1f s, %d caller start(s)" % (time.monotonic() - first_started, current[0][3]))
        state = obs.request("GetMediaInputStatus", inputName=SOURCE)["mediaState"]
        check(state == "OBS_MEDIA_STATE_PLAYING", "media state is %s" % state)
        quit_cleanly(obs, opened_srt=True)
    finally:
        path_log.close()
        stop_processes(procs)


# What the caller asks for, in milliseconds (srt-live-transmit counts in ms),
# and what the source's listener wants: ffmpeg's latency=2000000 (in us).
CALLER_LATENCY_MS = 20
SOURCE_LATENCY_MS = 2000


def tsbpd_delays(stats_path):
    """msTsbPdDelay of every complete JSON statistics line so far."""
    delays = []
    try:
        text = read_text(stats_path)
    except FileNotFoundError:
        return delays
    for line in text.splitlines():
        try:
            record = json.loads(line)
        except ValueError:
            continue  # the line being written
        delay = record.get("recv", {}).get("msTsbPdDelay")
        if delay is not None:
            delays.append(delay)
    return delays


def case_latency(obs, args):
    obs.install_plugin(args.build_dir, "obs_plugin")
    obs.start()
    obs.wait_for_log(LOAD_LINE)
    wait_for_source(obs)
    procs = []
    path_log = open_log(obs, "bridge.log")
    caller_log = open_log(obs, "caller.log")
    stats_path = os.path.join(obs.work_dir, "caller-stats.json")
    try:
        path, target = start_path(obs, args, path_log)
        procs += path
        started = time.monotonic()
        encoder = spawn(
            ["ffmpeg", "-loglevel", "warning", "-nostdin", "-re",
             "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=30",
             "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "30", "-b:v", "2M",
             "-t", "120", "-f", "mpegts", "-"],
            stdout=subprocess.PIPE, stderr=caller_log)
        procs.append(encoder)
        # Statistics every 100 packets, about twice a second at 2 Mbit/s.
        caller = spawn(
            ["srt-live-transmit", "-chunk", "1316", "-s", "100", "-pf", "json", "-statsout", stats_path,
             "file://con", "srt://%s?mode=caller&latency=%d" % (target, CALLER_LATENCY_MS)],
            stdin=encoder.stdout, stdout=caller_log, stderr=subprocess.STDOUT)
        encoder.stdout.close()
        procs.append(caller)

        def all_alive():
            for proc in procs:
                check(proc.poll() is None, "%s ended with %s" % (proc.args[0], proc.returncode))
        wait_for_bars(obs, "caller asking for %d ms" % CALLER_LATENCY_MS, all_alive, 30)
        print("picture after %.1f s" % (time.monotonic() - started))
        state = obs.request("GetMediaInputStatus", inputName=SOURCE)["mediaState"]
        check(state == "OBS_MEDIA_STATE_PLAYING", "media state is %s" % state)

        # SRT settles each direction on the larger of the receiver's latency
        # and the sender's wish; ffmpeg's and srt-live-transmit's "latency"
        # set both, so the caller's receive delay is the same figure as the
        # delay the source's listener applies to the stream.
        wait_until("three statistics reports", lambda: len(tsbpd_delays(stats_path)) >= 3, 15)
        all_alive()
        delays = tsbpd_delays(stats_path)
        print("negotiated latency (caller's msTsbPdDelay): %s ms over %d reports"
              % (sorted(set(delays)), len(delays)))
        check(set(delays) == {SOURCE_LATENCY_MS},
              "the caller asked for %d ms and settled on %s ms, expected %d ms"
              % (CALLER_LATENCY_MS, sorted(set(delays)), SOURCE_LATENCY_MS))
        quit_cleanly(obs, opened_srt=True)
    finally:
        path_log.close()
        caller_log.close()
        stop_processes(procs)


# Three senders, each a bridge over three loopback addresses of its own.
THREE_SENDER_LINKS = [["127.0.0.2", "127.0.0.3", "127.0.0.4"],
                      ["127.0.0.5", "127.0.0.6", "127.0.0.7"],
                      ["127.0.0.8", "127.0.0.9", "127.0.0.10"]]
QUIT_BOUND_S = 15.0


class ThreeSenderBridge:
    """One bridge with its own links and SRT port, and the ffmpeg caller
    behind it, dialling again whenever it ends: the source's listener takes
    only one caller, the others are refused or time out and dial again."""

    def __init__(self, obs, program, index, links, srt_port):
        self.index, self.links, self.srt_port = index, links, srt_port
        self.log = open(os.path.join(obs.work_dir, "bridge-%d.log" % index), "wb")
        self.caller_log = open(os.path.join(obs.work_dir, "caller-%d.log" % index), "wb")
        self.bridge, _ = start_bridge(program, SRTLA_PORT, self.log, links, srt_port, wait=False,
                                      name="bridge %d" % index)
        self.caller = None
        self.dials = 0

    def lines(self):
        with open(self.log.name, encoding="utf-8", errors="replace") as f:
            return f.read().splitlines()

    def registered(self):
        return bridge_registered(self.bridge, self.log, self.links, "bridge %d" % self.index)

    def keep_calling(self):
        check(self.bridge.poll() is None, "bridge %d ended with %s" % (self.index, self.bridge.returncode))
        if self.caller is None or self.caller.poll() is not None:
            check(self.dials < 20, "caller %d ended %d times" % (self.index, self.dials))
            self.dials += 1
            self.caller = start_ffmpeg("127.0.0.1:%d" % self.srt_port, self.caller_log)

    def stats(self):
        """Asks for the bridge's counters; returns (sent, received, links registered)."""
        before = len(self.lines())
        bridge_command(self.bridge, "stats")

        def answered():
            fresh = self.lines()[before:]
            totals = [l for l in fresh if l.startswith("bridge: sent=")]
            if not totals or sum(" link " in l for l in fresh[fresh.index(totals[-1]):]) < len(self.links):
                return None
            return fresh[fresh.index(totals[-1]):]
        answer = wait_until("bridge %d's statistics" % self.index, answered, 5)
        fields = dict(word.split("=") for word in answer[0].split()[1:])
        registered = sum(" registered sent=" in l for l in answer[1:1 + len(self.links)])
        return int(fields["sent"]), int(fields["received"]), registered

    def stop(self):
        stop_processes([p for p in (self.caller, self.bridge) if p is not None])
        self.bridge.stdin.close()
        self.log.close()
        self.caller_log.close()


def read_signal_groups(obs):
    try:
        with open(os.path.join(obs.tmp_dir, "Tavirel", "tavirel-srtla-signal.json"), encoding="utf-8") as f:
            return json.load(f).get("groups")
    except (OSError, ValueError):
        return None  # not written yet, or being replaced


def case_quit_three_senders(obs, args):
    check(args.bridge, "this case needs the bridge (--bridge)")
    obs.install_plugin(args.build_dir, "obs_plugin")
    obs.start()
    obs.wait_for_log(LOAD_LINE)
    wait_for_source(obs)
    wait_until("UDP %d bound" % SRTLA_PORT, lambda: SRTLA_PORT in udp_ports_bound(), 20)
    srt_ports = free_udp_ports(len(THREE_SENDER_LINKS))
    senders = []
    try:
        for index, links in enumerate(THREE_SENDER_LINKS):
            senders.append(ThreeSenderBridge(obs, args.bridge, index, links, srt_ports[index]))
        started = time.monotonic()
        wait_until("all three bridges' links registered", lambda: all(s.registered() for s in senders), 15)
        print("three bridges, %s links, registered after %.1f s"
              % ("+".join(str(len(s.links)) for s in senders), time.monotonic() - started))
        for sender in senders:
            sender.keep_calling()

        def keep_all_calling():
            for sender in senders:
                sender.keep_calling()

        # Data flows on every sender: its counter of datagrams sent to the
        # receiver grows, with every link registered.
        first = [s.stats() for s in senders]

        def flowing():
            keep_all_calling()
            now = [s.stats() for s in senders]
            flowing.last = now
            return all(n[0] > f[0] and n[0] > 0 and n[2] == len(s.links)
                       for n, f, s in zip(now, first, senders))
        flowing.last = first
        try:
            wait_until("datagrams flowing from all three bridges", flowing, 10, interval=1.0)
        finally:
            print("bridges (sent, received, links registered): %s" % flowing.last)
        check(any(received > 0 for _, received, _ in flowing.last),
              "no bridge receives anything back from the source")

        def three_groups():
            keep_all_calling()
            return read_signal_groups(obs) == 3
        wait_until("groups 3 in the signal file", three_groups, 10, interval=0.5)
        groups_seen = read_signal_groups(obs)
        print("signal file: groups %s after %.1f s" % (groups_seen, time.monotonic() - started))

        # Still streaming right before the quit.
        before = [s.stats() for s in senders]
        time.sleep(1.0)
        keep_all_calling()
        after = [s.stats() for s in senders]
        check(all(a[0] > b[0] and a[2] == len(s.links) for a, b, s in zip(after, before, senders)),
              "not all three senders stream right before the quit: %s -> %s" % (before, after))
        check(read_signal_groups(obs) == 3, "groups left 3 before the quit")
        print("caller dials per sender: %s" % [s.dials for s in senders])

        quit_started = time.monotonic()
        quit_cleanly(obs, opened_srt=True)
        quit_s = time.monotonic() - quit_started
        print("OBS quit %.1f s after SIGINT with three live groups (bound %.0f s)" % (quit_s, QUIT_BOUND_S))
        check(quit_s <= QUIT_BOUND_S, "OBS took %.1f s to quit" % quit_s)
        for sender in senders:
            check(sender.bridge.poll() is None, "bridge %d ended during the quit" % sender.index)

        crashes = os.path.join(obs.obs_dir, "crashes")
        reports = os.listdir(crashes) if os.path.isdir(crashes) else []
        check(not reports, "crash reports in %s: %s" % (crashes, reports))
        console = obs.console_lines()
        unload = [i for i, line in enumerate(console) if UNLOAD_LINE in line]
        check(unload, "no unload line in OBS's console output")
        crash_lines = [line for line in console[:unload[-1]]
                       if "segmentation fault" in line.lower() or "crash" in line.lower()]
        check(not crash_lines, "crash output before the unload line: %s" % crash_lines[:3])
    finally:
        for sender in senders:
            sender.stop()


CASES = {"default_source": case_default_source, "stream": case_stream, "dock_refused": case_dock_refused}
CASES.update({"passphrase": case_passphrase, "latency": case_latency})
CASES.update({"quit_three_senders": case_quit_three_senders})


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--case", required=True, choices=sorted(CASES))
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--work-dir", required=True)
    parser.add_argument("--bridge", default="", help="tavirel-srtla-bridge; empty: send straight to the source")
    parser.add_argument("--exclusive-ports", action="store_true",
                        help="no other test uses UDP 5000 meanwhile")
    args = parser.parse_args()
    if args.bridge and not os.path.exists(args.bridge):
        args.bridge = ""
    run_in_session(args.work_dir, lambda obs: CASES[args.case](obs, args))


if __name__ == "__main__":
    main()
