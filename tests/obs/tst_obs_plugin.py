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
"""

import argparse
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from obs_session import ObsError, ObsSession, srtla_register, udp_ports_bound, wait_until  # noqa: E402

SOURCE = "Tavirel SRTLA"
LOAD_LINE = "[Tavirel SRTLA] Plugin 0.9.2 wird geladen"
UNLOAD_LINE = "[Tavirel SRTLA] Plugin sicher entladen"
REFUSED_LINE = "[Tavirel SRTLA] Dock konnte nicht hinzugefügt werden"
SRTLA_PORT = 5000
SRT_PORT = 5002
EXPECTED_INPUT = "srt://127.0.0.1:%d?mode=listener&latency=2000000&lossmaxttl=40" % SRT_PORT
EXPECTED_SETTINGS = {"input": EXPECTED_INPUT, "is_local_file": False,
                     "restart_on_activate": True, "close_when_inactive": False}
BRIDGE_LINKS = ["127.0.0.2", "127.0.0.3", "127.0.0.4"]
# testsrc2's six vertical bars, left to right.
BARS = [(255, 0, 0), (0, 255, 0), (255, 255, 0), (0, 0, 255), (255, 0, 255), (0, 255, 255)]


def check(condition, message):
    if not condition:
        raise ObsError(message)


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


def quit_cleanly(obs, opened_srt):
    """SIGINT, then OBS's whole shut-down with our unload line in it.

    OBS 30.2.3 with Debian's libsrt 1.5 crashes in libsrt's own static
    destructors at process exit once any media source has opened an SRT URL,
    with or without this plug-in (a bare OBS with one SRT media source does
    the same). So after an SRT source, SIGSEGV is accepted, but only after
    OBS logged the very end of its shut-down.
    """
    status = obs.quit()
    log = obs.log_lines()
    check(any(UNLOAD_LINE in line for line in log), "no %r in the OBS log" % UNLOAD_LINE)
    unload_at = max(i for i, line in enumerate(log) if UNLOAD_LINE in line)
    check(log and "Number of memory leaks: 0" in log[-1],
          "OBS did not finish its shut-down (last line %r)" % (log[-1] if log else None))
    check(unload_at < len(log) - 1, "unload line after the end of the shut-down")
    allowed = (0, -signal.SIGSEGV) if opened_srt else (0,)
    check(status in allowed, "OBS exited with status %s" % status)
    print("OBS quit with status %s after the unload line" % status)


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
    quit_cleanly(obs, opened_srt=True)
    check(SRTLA_PORT not in udp_ports_bound(), "UDP %d still bound after OBS quit" % SRTLA_PORT)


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


def start_bridge(args, work_dir, log):
    """The multi-link bridge towards the plug-in; returns (process, its SRT port)."""
    bridge_port = 7000 + os.getpid() % 1000
    bridge = subprocess.Popen([args.bridge, "--srt-port", str(bridge_port),
                               "--receiver", "127.0.0.1:%d" % SRTLA_PORT,
                               "--links", ",".join(BRIDGE_LINKS)],
                              stdin=subprocess.PIPE, stdout=log, stderr=subprocess.STDOUT,
                              start_new_session=True)

    def registered():
        check(bridge.poll() is None, "the bridge ended with %s" % bridge.returncode)
        with open(log.name, encoding="utf-8", errors="replace") as f:
            return "bridge: all %d links registered" % len(BRIDGE_LINKS) in f.read()
    wait_until("the bridge's links registered with the plug-in", registered, 15)
    return bridge, bridge_port


def start_ffmpeg(target, log):
    return subprocess.Popen(
        ["ffmpeg", "-loglevel", "warning", "-nostdin", "-re",
         "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=30",
         "-f", "lavfi", "-i", "sine=frequency=440",
         "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "30", "-b:v", "2M",
         "-c:a", "aac", "-t", "120", "-f", "mpegts",
         "srt://%s?mode=caller&latency=2000000&pkt_size=1316" % target],
        stdout=log, stderr=subprocess.STDOUT, start_new_session=True)


def stop_processes(procs):
    for proc in procs:
        if proc.poll() is None:
            proc.kill()
            proc.wait(10)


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
            bridge, bridge_port = start_bridge(args, obs.work_dir, log)
            procs.append(bridge)
            target = "127.0.0.1:%d" % bridge_port
            print("sender: ffmpeg -> bridge over %d links -> UDP %d" % (len(BRIDGE_LINKS), SRTLA_PORT))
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


CASES = {"default_source": case_default_source, "stream": case_stream, "dock_refused": case_dock_refused}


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
    with ObsSession(args.work_dir) as obs:
        try:
            CASES[args.case](obs, args)
        except ObsError as e:
            print("FAIL: %s" % e)
            print("(work folder kept: %s)" % obs.work_dir)
            raise SystemExit(1)
    print("PASS")


if __name__ == "__main__":
    main()
