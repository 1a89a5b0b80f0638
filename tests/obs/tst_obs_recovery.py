#!/usr/bin/env python3
"""A sending app that restarts or returns, in a real OBS Studio 30.

Each sender is an app: ffmpeg's testsrc2 as its SRT caller behind a
tavirel-srtla-bridge of its own with three links (127.0.0.2 to .4). Its
caller gives up a dial after a second and dials again, as sending apps do,
until it gets through. Every new caller of a case draws its picture in the
other of two looks (testsrc2 plain, or negated, which reverses the order of
the bar colours), so the new picture is told from the old one that the
source still plays out of its 2 s of latency.

Cases, in one OBS session, the plug-in on free ports:

healthy         A stream that nobody disturbs: the picture moves all along,
                the source is never stopped or restarted, the caller never
                dials again.
second sender   A second app dials while the first streams: the same.
restart         The app is killed and started again at once as a new SRTLA
                session (a new sender key, new links).
return          The app comes back after 7 s with no link at all, as a new
                SRTLA session.
new REG1        The app registers anew with the same sender key; its old
                caller, cut off, ends by itself and the app dials again.
outage          Every link dark for 6.5 s in one SRTLA session, the links
                keep their registration; the caller, whose connection broke,
                dials again.

For each of the last four: the seconds from the new caller's first dial,
its first handshake as its bridge saw it (for the outage: from the links'
return), to the first screenshot that shows
the new picture moving, at most BUDGET_S; then it goes on moving.
--rounds repeats the four and prints min, median and max.
"""

import argparse
import base64
import json
import os
import re
import statistics
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from obs_session import LOAD_LINE, ObsSession, check, kill  # noqa: E402
from loopback import free_udp_port_pair  # noqa: E402
from srtla_sender import BARS, LINKS, bridge_command, start_bridge, start_ffmpeg  # noqa: E402
from tst_obs_plugin import SOURCE, wait_for_source  # noqa: E402

BUDGET_S = 3.5
# Long enough for the figures before the receiver reopened the source.
CASE_TIMEOUT_S = 30.0
RETURN_AFTER_S = 7.0
OUTAGE_S = 6.5
# The callers' video bitrate.
DEFAULT_RATE = "2M"
# Screenshots small enough to take many a second, as BMP: no decoding work.
SHOT = (160, 90)
# Negated, testsrc2's bars come in the reverse order; with red and green
# swapped, the pairs red/green and magenta/cyan trade places.
LOOKS = {"plain": BARS, "negated": BARS[::-1], "swapped": [BARS[i] for i in (1, 0, 2, 3, 5, 4)]}
LOOK_FILTERS = {"plain": [], "negated": ["-vf", "negate"],
                "swapped": ["-vf", "colorchannelmixer=rr=0:rg=1:gr=1:gg=0"]}
# A moving picture changes many times a second; a longer still stretch is a
# frozen or missing picture.
STILL_AT_MOST_S = 0.7
# Each screenshot makes OBS render the source: unpaced they take a whole core,
# which a 2-core machine needs for OBS and the caller's encoder.
SAMPLE_EVERY_S = 0.02
REOPEN_LINE = "OBS | SRT-Quelle für neuen Sender neu geöffnet"
CLOSED_LINE = "[Media Source '%s']: Disconnected." % SOURCE
RECONNECTED_LINE = "[Media Source '%s']: Reconnected." % SOURCE
# OBS closes the source's input on its video thread, which renders nothing
# meanwhile and opens the new listener only after it. It takes 0.05 s; a
# close of a second (libsrt 1.5.7's cleanup waiting for its collector)
# stretched the restart to 4.6 s.
CLOSE_AT_MOST_S = 0.5


class Bridge:
    """An app's SRTLA side: the bridge and its three links (127.0.0.2 to .4
    unless other addresses are given)."""

    def __init__(self, program, receiver_port, work_dir, name, links=LINKS):
        self.log = open(os.path.join(work_dir, name + "-bridge.log"), "wb")
        self.proc, self.srt_port = start_bridge(program, receiver_port, self.log, links)

    def command(self, line):
        bridge_command(self.proc, line)

    def dial_times(self):
        """When each caller behind the bridge sent its first datagram, on
        the clock of time.monotonic()."""
        self.log.flush()
        with open(self.log.name, encoding="utf-8", errors="replace") as f:
            lines = f.read()
        return [float(m.group(1)) for m in re.finditer(r"^bridge: caller \S+ dials at ([0-9.]+) s$", lines, re.M)]

    def stop(self):
        kill(self.proc)
        self.proc.stdin.close()
        self.log.close()


class Caller:
    """An app's SRT caller, dialling again whenever a dial ends."""

    def __init__(self, bridge, work_dir, name, look, rate=DEFAULT_RATE, query=""):
        self.bridge = bridge
        self.query = query
        self.log = open(os.path.join(work_dir, name + "-caller.log"), "ab")
        self.look = look
        self.rate = rate
        self.proc = None
        self.dials = []  # (monotonic time, look) of every dial

    def keep_calling(self):
        if self.proc is None or self.proc.poll() is not None:
            self._dial()

    def _dial(self):
        self.dials.append((time.monotonic(), self.look))
        # It gives up a dial after a second, as sending apps do.
        self.proc = start_ffmpeg("127.0.0.1:%d" % self.bridge.srt_port, self.log, "&connect_timeout=1000" + self.query,
                                 rate_options=("-b:v", self.rate), seconds=600,
                                 video_filter=LOOK_FILTERS[self.look])

    def first_dial(self, look, after):
        """When the first caller in `look` from `after` on sent its first
        handshake: a sending app dials then, while ffmpeg's start before it
        (0.1 s, a quarter of a second on a busy machine) is the test's own."""
        started = next((t for t, l in self.dials if l == look and t >= after), None)
        if started is None:
            return None
        return next((t for t in self.bridge.dial_times() if t >= started), started)

    def stop(self):
        kill(self.proc)
        self.log.close()


class App:
    """A sending app: its bridge, and its caller behind it; query: more
    options of the caller's SRT URL, each starting with "&"."""

    def __init__(self, args, port, work_dir, name, look, links=LINKS, rate=DEFAULT_RATE, query=""):
        self.bridge = Bridge(args.bridge, port, work_dir, name, links)
        self.caller = Caller(self.bridge, work_dir, name, look, rate, query)
        self.caller.keep_calling()

    def stop(self):
        self.caller.stop()
        self.bridge.stop()


class MediaActions:
    """obs-websocket's media events for a source, on a connection of its
    own: each stop or restart of the source (by anyone) and when."""

    def __init__(self, port, source=SOURCE):
        self.source = source
        from websockets.sync.client import connect
        self.ws = connect("ws://127.0.0.1:%d" % port, subprotocols=["obswebsocket.json"], open_timeout=10)
        json.loads(self.ws.recv(timeout=10))  # Hello
        self.ws.send(json.dumps({"op": 1, "d": {"rpcVersion": 1, "eventSubscriptions": 1 << 8}}))
        json.loads(self.ws.recv(timeout=10))  # Identified
        self.events = []
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while self.running:
            try:
                message = json.loads(self.ws.recv(timeout=0.2))
            except TimeoutError:
                continue
            except Exception:
                return
            d = message.get("d", {})
            if message.get("op") == 5 and d.get("eventType") == "MediaInputActionTriggered":
                data = d.get("eventData", {})
                if data.get("inputName") == self.source:
                    self.events.append((time.monotonic(), data.get("mediaAction", "")))

    def since(self, when):
        return [(t, action) for t, action in list(self.events) if t >= when]

    def close(self):
        self.running = False
        self.thread.join(2)
        try:
            self.ws.close()
        except Exception:
            pass


def decode_bmp(data):
    """(width, height, pixel(x, y) -> RGB) of an uncompressed BMP."""
    offset, = struct.unpack_from("<I", data, 10)
    width, height = struct.unpack_from("<ii", data, 18)
    depth, = struct.unpack_from("<H", data, 28)
    channels = depth // 8
    stride = (width * depth + 31) // 32 * 4
    bottom_up = height > 0
    height = abs(height)

    def pixel(x, y):
        row = height - 1 - y if bottom_up else y
        i = offset + row * stride + x * channels
        return data[i + 2], data[i + 1], data[i]
    return width, height, data[offset:], pixel


class Sample:
    pass


class Watch:
    """Screenshots of a source, one at most every `every` seconds, while
    every app's caller keeps dialling."""

    def __init__(self, obs, source=SOURCE, every=SAMPLE_EVERY_S):
        self.obs = obs
        self.source = source
        self.every = every
        self.apps = []
        self.previous = None
        self.reopens_seen = 0

    def pause(self):
        """Waits until the next screenshot is due."""
        if self.previous is not None:
            pause = self.previous.time + self.every - time.monotonic()
            if pause > 0:
                time.sleep(pause)

    def screenshot_request(self):
        return "GetSourceScreenshot", {"sourceName": self.source, "imageFormat": "bmp",
                                       "imageWidth": SHOT[0], "imageHeight": SHOT[1]}

    def sample(self):
        self.pause()
        for app in self.apps:
            app.caller.keep_calling()
        kind, data = self.screenshot_request()
        return self.reading(self.obs.request(kind, **data))

    def reading(self, response):
        """The sample a screenshot's response shows."""
        data = base64.b64decode(response["imageData"].split(",", 1)[1])
        width, height, pixels, pixel = decode_bmp(data)
        s = Sample()
        s.time = time.monotonic()
        s.look = None
        for name, bars in LOOKS.items():
            if min(bar_share(pixel, width, height, i, colour) for i, colour in enumerate(bars)) >= 0.4:
                s.look = name
        s.moved = self.previous is not None and pixels != self.previous.pixels
        s.pixels = pixels
        self.previous = s
        return s

    def until_moving(self, look, since, what):
        """Samples until the picture in `look` moves; returns all samples."""
        samples = []
        while True:
            s = self.sample()
            samples.append(s)
            previous = samples[-2] if len(samples) > 1 else None
            if s.look == look and s.moved and previous is not None and previous.look == look:
                return samples
            check(s.time - since < CASE_TIMEOUT_S, "%s: no moving %s picture after %.0f s"
                  % (what, look, CASE_TIMEOUT_S))

    def during(self, seconds):
        start = time.monotonic()
        samples = []
        while not samples or samples[-1].time - start < seconds:
            samples.append(self.sample())
        return samples


def bar_share(pixel, width, height, index, colour):
    x = int((index + 0.5) * width / len(BARS))
    hits = total = 0
    for step in range(3, 18):
        y = int(step * height / 20)
        total += 1
        if all(abs(p - c) <= 60 for p, c in zip(pixel(x, y), colour)):
            hits += 1
    return hits / total


def still_stretches(samples):
    """The longest time the picture did not change."""
    longest = 0.0
    last_change = samples[0].time
    for s in samples[1:]:
        if s.moved:
            last_change = s.time
        longest = max(longest, s.time - last_change)
    return longest


def check_undisturbed(watch, actions, app, look, seconds, what):
    """The app's picture moves all along, nobody stops or restarts the
    source, and the app's caller does not dial again."""
    dials = len(app.caller.dials)
    start = time.monotonic()
    samples = watch.during(seconds)
    looks = {s.look for s in samples}
    longest = still_stretches(samples)
    print("%s: %d screenshots in %.1f s, longest still %.2f s, looks %s, media actions %s"
          % (what, len(samples), seconds, longest, sorted(str(l) for l in looks), actions.since(start)))
    check(looks == {look}, "%s: the picture showed %s" % (what, looks))
    check(longest <= STILL_AT_MOST_S, "%s: the picture stood still for %.2f s" % (what, longest))
    check(not actions.since(start), "%s: the source was stopped or restarted: %s" % (what, actions.since(start)))
    check(len(app.caller.dials) == dials, "%s: the caller had to dial again" % what)


def reopen_breakdown(watch):
    """Seconds from the plug-in's newest reopen, if it is new since the last
    call, to OBS's close of the old input (None when the input was closed
    before) and to the first picture of the new one, from OBS's log."""
    reopens = watch.obs.timed_log_lines(REOPEN_LINE)
    if len(reopens) <= watch.reopens_seen:
        return None
    watch.reopens_seen = len(reopens)
    reopened = reopens[-1][0]

    def first_after(text):
        # Seconds since midnight: a day's wrap counts as the next day.
        return min(((t - reopened) % 86400 for t, _ in watch.obs.timed_log_lines(text)
                    if (t - reopened) % 86400 < CASE_TIMEOUT_S), default=None)
    closed, reconnected = first_after(CLOSED_LINE), first_after(RECONNECTED_LINE)
    if closed is not None and reconnected is not None and closed > reconnected:
        closed = None
    return closed, reconnected


def other(look):
    return "negated" if look == "plain" else "plain"


def measure(watch, actions, caller, look, case_start, since, what):
    """Seconds from `since` (the new caller's first dial when None) to the
    new picture moving; then it must go on moving."""
    samples = watch.until_moving(look, case_start, what)
    start = since if since is not None else caller.first_dial(look, case_start)
    check(start is not None, "%s: no dial of the new caller" % what)
    seconds = samples[-1].time - start
    more = watch.during(2.0)
    longest = still_stretches(more)
    reopened = ["%.2f s %s" % (t - start, a.replace("OBS_WEBSOCKET_MEDIA_INPUT_ACTION_", "").lower())
                for t, a in actions.since(start - 1.0)]
    print("%s: picture back %.2f s after %s; media actions %s; then still at most %.2f s"
          % (what, seconds, "the links' return" if since is not None else "the new caller's first dial",
             reopened or "-", longest))
    breakdown = reopen_breakdown(watch)
    if breakdown:
        closed, reconnected = breakdown
        print("%s: from the plug-in's reopen, OBS closed the old input after %s, showed the new one after %s"
              % (what, "-" if closed is None else "%.2f s" % closed,
                 "-" if reconnected is None else "%.2f s" % reconnected))
        if closed is not None:
            check(closed <= CLOSE_AT_MOST_S, "%s: OBS took %.2f s to close the old input" % (what, closed))
    check({s.look for s in more} == {look} and longest <= STILL_AT_MOST_S,
          "%s: the new picture did not keep going" % what)
    return seconds


def wait_quiet(watch, seconds):
    """Lets time pass while the callers keep going (between cases)."""
    watch.during(seconds)


def start_obs(obs, args):
    """OBS with the plug-in on free ports, its source in the scene; returns
    the SRTLA port."""
    # The SRT port linked to the SRTLA port, as the plug-in keeps them.
    port = free_udp_port_pair(2)
    target_port = port + 2
    obs.write_settings("Tavirel", "SRTLA OBS Plugin", "[General]\nlistenPort=%d\ntargetPort=%d\n"
                       % (port, target_port))
    obs.install_plugin(args.build_dir, "obs_plugin")
    obs.start()
    obs.wait_for_log(LOAD_LINE)
    wait_for_source(obs)
    address = obs.request("GetInputSettings", inputName=SOURCE)["inputSettings"].get("input", "")
    check(":%d?" % target_port in address, "source input %r" % address)
    return port


def run(args):
    figures = {"restart": [], "return": [], "new REG1": [], "outage": []}
    with ObsSession(os.path.join(args.work_dir, "session")) as obs:
        port = start_obs(obs, args)
        actions = MediaActions(obs.websocket_port)
        watch = Watch(obs)
        work = obs.work_dir
        apps = []
        try:
            look = "plain"
            case_start = time.monotonic()
            app = App(args, port, work, "app1", look)
            apps.append(app)
            watch.apps = [app]
            first = measure(watch, actions, app.caller, look, case_start, None, "first caller")
            print("first caller: %.2f s" % first)

            check_undisturbed(watch, actions, app, look, 6.0, "healthy")

            second = App(args, port, work, "second", other(look))
            apps.append(second)
            watch.apps = [app, second]
            check_undisturbed(watch, actions, app, look, 8.0, "second sender")
            print("second sender: its caller dialled %d times meanwhile" % len(second.caller.dials))
            second.stop()
            watch.apps = [app]

            for round_ in range(1, args.rounds + 1):
                print("---- round %d ----" % round_)
                # Killed and started again at once, as a new SRTLA session.
                app.stop()
                look = other(look)
                case_start = time.monotonic()
                app = App(args, port, work, "restart%d" % round_, look)
                apps.append(app)
                watch.apps = [app]
                figures["restart"].append(measure(watch, actions, app.caller, look, case_start, None, "restart"))
                wait_quiet(watch, 3.0)

                # Back after 7 s without any link, as a new SRTLA session.
                app.stop()
                watch.apps = []
                gone = time.monotonic()
                wait_quiet(watch, RETURN_AFTER_S)
                look = other(look)
                case_start = time.monotonic()
                app = App(args, port, work, "return%d" % round_, look)
                apps.append(app)
                watch.apps = [app]
                print("return: back after %.1f s" % (time.monotonic() - gone))
                figures["return"].append(measure(watch, actions, app.caller, look, case_start, None, "return"))
                wait_quiet(watch, 3.0)

                # A new REG1 with the same key; the old caller is cut off,
                # ends by itself, and the app dials again in the new look.
                registered = case_start = time.monotonic()
                look = other(look)
                app.caller.look = look
                app.bridge.command("restart")
                seconds = measure(watch, actions, app.caller, look, case_start, None, "new REG1")
                print("new REG1: picture back %.2f s after the REG1" % (time.monotonic() - registered))
                figures["new REG1"].append(seconds)
                wait_quiet(watch, 3.0)

                # Every link dark, the registrations kept.
                app.bridge.command("dark")
                wait_quiet(watch, OUTAGE_S)
                look = other(look)
                app.caller.look = look
                case_start = time.monotonic()
                # Whatever still plays, or dials, is the old look from here on.
                kill(app.caller.proc)
                app.caller.keep_calling()
                app.bridge.command("light")
                back = time.monotonic()
                figures["outage"].append(measure(watch, actions, app.caller, look, case_start, back, "outage"))
                wait_quiet(watch, 3.0)
        finally:
            actions.close()
            for a in apps:
                a.stop()
        obs.quit_cleanly(opened_srt=True)
    print("---- seconds to the new picture (budget %.1f s) ----" % BUDGET_S)
    over = []
    for case, values in figures.items():
        if values:
            print("%-9s min %.2f  median %.2f  max %.2f  (%s)" % (case, min(values), statistics.median(values),
                                                              max(values), ", ".join("%.2f" % v for v in values)))
            over += ["%s %.2f s" % (case, v) for v in values if v > BUDGET_S]
    check(not over, "over the budget of %.1f s: %s" % (BUDGET_S, ", ".join(over)))


def arguments():
    """The command line every driver of sending apps takes."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--work-dir", required=True)
    parser.add_argument("--bridge", required=True, help="tavirel-srtla-bridge")
    return parser


def drive(run, args):
    """Runs the cases; PASS, or FAIL with the reason and exit status 1."""
    sys.stdout.reconfigure(line_buffering=True)
    started = time.monotonic()
    try:
        run(args)
    except Exception as e:  # a failed check, or a time-out of wait_until
        print("FAIL: %s: %s" % (type(e).__name__, e))
        print("(work folder kept: %s)" % args.work_dir)
        raise SystemExit(1)
    print("PASS after %.0f s" % (time.monotonic() - started))


def main():
    parser = arguments()
    parser.add_argument("--rounds", type=int, default=1)
    drive(run, parser.parse_args())


if __name__ == "__main__":
    main()
