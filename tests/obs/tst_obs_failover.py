#!/usr/bin/env python3
"""Failover of a live stream through the plug-in, in a real OBS Studio 30.

ffmpeg's testsrc2 (colour bars and a running clock, with a sine tone, about
6 Mbit/s) as an SRT caller -> tavirel-srtla-bridge over three links from
127.0.0.2, .3 and .4 -> the plug-in's receiver on UDP 5000 -> the media
source "Tavirel SRTLA". Two OBS sessions:

plain         No passphrase: the source plays testsrc2 (media state playing,
              the bars in its screenshot, the clock advancing).
passphrase    A passphrase with characters that URLs and QSettings' ini
              format treat specially, seeded as a plain value in the settings
              file: the source's address carries it percent-encoded, and the
              source plays a caller that uses it. Then, in the same session:
  closed      Two of the three links closed mid-stream: the picture keeps
              advancing and the media state stays playing; the signal file
              shows paths 3 -> 1 once the engine's path time-out has passed,
              groups 1 all along. The statistics page (read with curl)
              shows the stream under the dock's stream id with a plausible
              bit rate and round-trip time, each link with about a third of
              it before, and the remaining link with all of it soon after;
              obs-websocket's vendor request "GetStats" gives the same
              publisher.
  rebind      The remaining link moves to a new source port, as behind a NAT
              that rebinds: its REG2 joins the same group (paths 1 -> 2, and
              1 again once the old endpoint timed out), groups 1 all along,
              the picture keeps advancing.
  restart     The sender registers anew (REG1 with the same key): a fresh
              group (groups 1 all along), and the source plays again without
              any action by the user, within RESTART_RECOVERY_S (see
              there). The caller dials again whenever it ends, as a sending
              app does.

The signal file is the plug-in's "tavirel-srtla-signal.json" in $TMPDIR/Tavirel.
"""

import argparse
import datetime
import json
import os
import re
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from obs_session import ObsError, ObsSession, udp_ports_bound, wait_until  # noqa: E402
from srtla_sender import LINKS, bridge_command, start_bridge, start_ffmpeg  # noqa: E402
from tst_obs_plugin import (EXPECTED_INPUT, LOAD_LINE, SOURCE, SRTLA_PORT,  # noqa: E402
                            bar_matches, check, quit_cleanly, stats_page, stop_processes, wait_for_source)

# About 6 Mbit/s of video, as a phone sends over a few links.
RATE_OPTIONS = ("-b:v", "6M", "-maxrate", "6M", "-bufsize", "3M")
CALLER_SECONDS = 300  # longer than the whole driver, which stops it
# Characters that mean something in a URL (& # + % space), in QSettings' ini
# format (" \ ; ,) or to a shell; SRT wants 10 to 79 characters.
PASSPHRASE = 'Fail "over" & #1; a,b + 50% \\ ok'
SIGNAL_FILE = os.path.join("Tavirel", "tavirel-srtla-signal.json")
# testsrc2's clock box (time and frame number) in a 640x360 picture.
CLOCK_BOX = (0, 0, 104, 38)
SHOT = (640, 360)
# The least share of each bar's sampled pixels in its colour for a sample to
# count as showing testsrc2: its pulsing grey square and moving line cover
# up to about half of a column now and then; a picture without the bars
# scores near 0. The first picture must score BARS_MATCH once.
BARS_SHOWN = 0.4
BARS_MATCH = 0.6

# The engine forgets a path after more than 8 s of silence and sweeps every
# 2 s; the signal file is written once a second.
PATH_TIMEOUT_S = 8.0
PATH_GONE_BY_S = PATH_TIMEOUT_S + 2.0 + 1.0 + 2.0  # plus a margin for our polling
FIRST_PICTURE_S = 30.0
REJOIN_S = 3.0
# After a restart the new group's socket reaches the source's SRT listener
# from a new UDP port. libsrt ties an established connection to its peer's
# address and drops datagrams from any other, so the picture stops once the
# source has played out its 2 s of latency; the listener's connection breaks
# after SRT's peer idle time-out (5 s), the caller's too (the listener still
# answers the old group's closed socket). The caller's new dial finds no
# listener, and the plug-in reopens the source at once instead of leaving it
# to OBS's reconnect delay (10 s by default). Measured here: the picture
# back 8.6 s after the restart (17.6 s before the plug-in reopened it).
RESTART_RECOVERY_S = 15.0
# A picture still going this long after the restart never stopped: the
# source holds 2 s of latency, and the caller gives up after 5 s of silence.
RESTART_SEAMLESS_S = 8.0


def ini_quoted(text):
    """A value for QSettings' ini format that reads back as text exactly."""
    return '"%s"' % text.replace("\\", "\\\\").replace('"', '\\"')


def clock_pixels(rows):
    left, top, right, bottom = CLOCK_BOX
    return tuple(tuple(row[left:right]) for row in rows[top:bottom])


class Sender:
    """The bridge with its three links and the ffmpeg caller behind it. The
    caller dials again whenever it ends, as a sending app does."""

    def __init__(self, obs, bridge_program, passphrase=None):
        self.obs = obs
        self.bridge_program = bridge_program
        self.query = "&passphrase=" + urllib.parse.quote(passphrase, safe="") if passphrase else ""
        self.bridge_log = open(os.path.join(obs.work_dir, "bridge.log"), "wb")
        self.caller_log = open(os.path.join(obs.work_dir, "caller.log"), "wb")
        self.bridge = None
        self.caller = None
        self.target = None
        self.callers = 0
        self.ended = []  # (monotonic time, exit status) of each caller that ended

    def start(self):
        self.bridge, port = start_bridge(self.bridge_program, SRTLA_PORT, self.bridge_log)
        self.target = "127.0.0.1:%d" % port
        self._dial()

    def _dial(self):
        self.callers += 1
        self.caller = start_ffmpeg(self.target, self.caller_log, self.query,
                                   rate_options=RATE_OPTIONS, seconds=CALLER_SECONDS)

    def keep_calling(self):
        check(self.bridge.poll() is None, "the bridge ended with %s" % self.bridge.returncode)
        if self.caller.poll() is not None:
            self.ended.append((time.monotonic(), self.caller.returncode))
            check(len(self.ended) < 20, "the caller ended %d times" % len(self.ended))
            self._dial()

    def command(self, line):
        bridge_command(self.bridge, line)

    def bridge_lines(self):
        self.bridge_log.flush()
        with open(self.bridge_log.name, encoding="utf-8", errors="replace") as f:
            return f.read().splitlines()

    def stop(self):
        procs = [p for p in (self.caller, self.bridge) if p is not None]
        stop_processes(procs)
        if self.bridge is not None:
            self.bridge.stdin.close()
        self.bridge_log.close()
        self.caller_log.close()


class Sample:
    pass


class Watch:
    """Looks at the source and the signal file again and again: each sample
    has the time, the signal file's groups and paths, the media state,
    whether the bars are there and whether the clock moved since the
    previous sample."""

    def __init__(self, obs, sender):
        self.obs = obs
        self.sender = sender
        self.signal_path = os.path.join(obs.tmp_dir, SIGNAL_FILE)
        self.previous_clock = None

    def signal(self):
        try:
            with open(self.signal_path, encoding="utf-8") as f:
                return json.load(f)
        except (FileNotFoundError, ValueError):
            return None

    def sample(self):
        self.sender.keep_calling()
        s = Sample()
        s.time = time.monotonic()
        document = self.signal() or {}
        s.groups, s.paths = document.get("groups"), document.get("paths")
        s.state = self.obs.request("GetMediaInputStatus", inputName=SOURCE)["mediaState"]
        width, height, rows = self.obs.screenshot(SOURCE, *SHOT)
        s.shares = bar_matches(rows, width, height)
        s.bars = min(s.shares) >= BARS_SHOWN
        clock = clock_pixels(rows)
        s.moved = self.previous_clock is not None and clock != self.previous_clock
        self.previous_clock = clock
        s.playing = s.bars and s.moved and s.state == "OBS_MEDIA_STATE_PLAYING"
        return s

    def samples(self, what, timeout, since=None):
        """Samples about twice a second; raises when the loop that takes
        them has not stopped by timeout (counted from since)."""
        start = since if since is not None else time.monotonic()
        recent = []
        while True:
            s = self.sample()
            recent = (recent + [s])[-6:]
            yield s
            if time.monotonic() - start > timeout:
                raise ObsError("timed out after %.1f s waiting for %s; last samples: %s"
                               % (timeout, what, describe(recent, start)))
            time.sleep(max(0.0, 0.5 - (time.monotonic() - s.time)))

    def during(self, seconds):
        """Samples for seconds."""
        start = time.monotonic()
        samples = []
        for s in self.samples("(never)", seconds + 60.0, since=start):
            samples.append(s)
            if s.time - start >= seconds:
                return samples

    def until(self, what, predicate, timeout, since=None):
        """Samples until predicate(sample) holds; returns all samples."""
        samples = []
        for s in self.samples(what, timeout, since):
            samples.append(s)
            if predicate(s):
                return samples


def describe(samples, start):
    return ", ".join("%.1fs g%s p%s %s%s%s" % (s.time - start, s.groups, s.paths,
                                               s.state.replace("OBS_MEDIA_STATE_", "").lower(),
                                               " bars" if s.bars else "", " moved" if s.moved else "")
                     for s in samples)


def start_obs(obs, args, settings=None):
    if settings is not None:
        obs.write_settings("Tavirel", "SRTLA OBS Plugin", settings)
    obs.install_plugin(args.build_dir, "obs_plugin")
    obs.start()
    obs.wait_for_log(LOAD_LINE)
    wait_for_source(obs)
    wait_until("UDP %d bound" % SRTLA_PORT, lambda: SRTLA_PORT in udp_ports_bound(), 20)


def first_picture(watch, sender, label):
    started = time.monotonic()
    sender.start()
    samples = watch.until("the first picture (%s)" % label, lambda s: s.playing, FIRST_PICTURE_S, since=started)
    print("%s: picture after %.1f s, %d caller start(s)" % (label, samples[-1].time - started, sender.callers))
    more = watch.until("testsrc2's bars clearly (%s)" % label, lambda s: min(s.shares) >= BARS_MATCH, 5.0)
    print("%s: bar colour shares %s" % (label, ["%.2f" % share for share in more[-1].shares]))
    # It goes on.
    more += watch.during(2.0)
    check(all(s.playing for s in more), "%s: the picture stopped again: %s" % (label, describe(more, started)))
    last = more[-1]
    check(last.groups == 1 and last.paths == len(LINKS),
          "%s: signal file shows %s groups, %s paths" % (label, last.groups, last.paths))


def check_plain(args):
    with ObsSession(os.path.join(args.work_dir, "plain")) as obs:
        start_obs(obs, args)
        address = obs.request("GetInputSettings", inputName=SOURCE)["inputSettings"].get("input")
        check(address == EXPECTED_INPUT, "source input is %r, expected %r" % (address, EXPECTED_INPUT))
        sender = Sender(obs, args.bridge)
        try:
            first_picture(Watch(obs, sender), sender, "plain")
            quit_cleanly(obs, opened_srt=True)
        finally:
            sender.stop()


# The dock's default stream id: the key of the group feeding the listener.
STREAM_KEY = "live"
# What the caller sends (about 6 Mbit/s) as the page may show it, in kbit/s.
PAGE_BITRATE_KBIT = (3000, 12000)
# How soon after two links closed the remaining one carries the whole stream.
SHARES_FOLLOW_S = 5.0


def publisher(obs):
    """The stream's entry on the statistics page, or None."""
    code, document = stats_page(obs)
    check(code == 0, "the statistics page did not answer (curl %d)" % code)
    return document["publishers"].get(STREAM_KEY)


def describe_links(entry):
    return ", ".join("link %d %.2f" % (link["link"], link["share"]) for link in entry["links"])


def check_page_three_links(obs):
    entry = wait_until("the stream on the statistics page", lambda: publisher(obs), 5, interval=0.2)
    low, high = PAGE_BITRATE_KBIT
    check(isinstance(entry["bitrate"], int) and low <= entry["bitrate"] <= high,
          "page: bit rate %r kbit/s" % entry["bitrate"])
    check(isinstance(entry["rtt"], (int, float)) and 0 < entry["rtt"] < 500, "page: RTT %r ms" % entry["rtt"])
    shares = [link["share"] for link in entry["links"]]
    check(len(shares) == len(LINKS) and all(0.15 <= share <= 0.55 for share in shares),
          "page: link shares %s" % describe_links(entry))
    print("page: %d kbit/s, RTT %.2f ms, %s" % (entry["bitrate"], entry["rtt"], describe_links(entry)))
    vendor = obs.request("CallVendorRequest", vendorName="tavirel-srtla", requestType="GetStats")["responseData"]
    same = vendor.get("publishers", {}).get(STREAM_KEY)
    check(same is not None and set(same) == set(entry) and len(same["links"]) == len(LINKS),
          "GetStats through obs-websocket answered %r" % vendor)


def remaining_link_carries_all(obs):
    entry = publisher(obs)
    shares = sorted(link["share"] for link in entry["links"]) if entry else []
    return entry if len(shares) >= 1 and shares[-1] >= 0.95 and sum(shares[:-1]) <= 0.05 else None


def first_time_page_follows(obs, since, stop):
    """Reads the page every 0.2 s from its own thread, apart from the
    screenshots (which take a second each on a busy machine): returns a
    list that gets (seconds since `since`, entry) once the remaining link
    carries all."""
    followed = []

    def poll():
        while not stop.is_set() and not followed:
            entry = remaining_link_carries_all(obs)
            if entry:
                followed.append((time.monotonic() - since, entry))
            stop.wait(0.2)

    thread = threading.Thread(target=poll, daemon=True)
    thread.start()
    return followed, thread


def check_closed_links(watch, sender):
    check_page_three_links(watch.obs)
    sender.command("close 1")
    sender.command("close 2")
    closed = time.monotonic()
    stop = threading.Event()
    followed, poller = first_time_page_follows(watch.obs, closed, stop)
    try:
        samples = watch.until("paths 1 in the signal file", lambda s: s.paths == 1 and followed,
                              PATH_GONE_BY_S, since=closed)
    finally:
        stop.set()
        poller.join()
    after, entry = followed[0]
    print("page: %.1f s after two links closed: %d kbit/s, %s" % (after, entry["bitrate"], describe_links(entry)))
    check(after <= SHARES_FOLLOW_S, "page: the remaining link carried the whole stream only after %.1f s" % after)
    gone = samples[-1].time - closed
    samples += watch.during(2.0)
    print("closed: paths 3 -> 1 after %.1f s; %s" % (gone, describe(samples[::4], closed)))
    check(all(s.playing for s in samples), "closed: the picture did not keep going: %s"
          % describe([s for s in samples if not s.playing], closed))
    check(all(s.groups == 1 for s in samples), "closed: groups left 1: %s" % describe(samples, closed))
    check(all(s.paths in (3, 2, 1) for s in samples), "closed: paths %s" % [s.paths for s in samples])
    early = [s for s in samples if s.time - closed < PATH_TIMEOUT_S - 1.0]
    check(early and all(s.paths == 3 for s in early),
          "closed: paths fell before the time-out: %s" % describe(early, closed))
    check(gone >= PATH_TIMEOUT_S - 0.5, "closed: paths 1 after %.1f s, before the time-out" % gone)


def check_rebind(watch, sender):
    groups_before = group_registrations(sender)
    lines_before = len(sender.bridge_lines())
    sender.command("rebind 0")
    rebound = time.monotonic()
    samples = watch.until("paths 2 in the signal file", lambda s: s.paths == 2, REJOIN_S, since=rebound)
    joined = samples[-1].time - rebound
    samples += watch.until("paths 1 again", lambda s: s.paths == 1, PATH_GONE_BY_S + REJOIN_S, since=rebound)
    gone = samples[-1].time - rebound
    samples += watch.during(2.0)
    print("rebind: paths 1 -> 2 after %.1f s, -> 1 after %.1f s; %s" % (joined, gone, describe(samples[::4], rebound)))
    check(all(s.playing for s in samples), "rebind: the picture did not keep going: %s"
          % describe([s for s in samples if not s.playing], rebound))
    check(all(s.groups == 1 for s in samples), "rebind: groups left 1: %s" % describe(samples, rebound))
    check(gone >= PATH_TIMEOUT_S - 0.5, "rebind: the old endpoint left after %.1f s, before the time-out" % gone)
    # The REG2 from the new port was answered with REG3, and the bridge never
    # had to register a group again.
    lines = sender.bridge_lines()[lines_before:]
    check(any("bridge: link 0 rebound to" in line for line in lines)
          and any(re.search(r"bridge: link 0 \S+ registered", line) for line in lines),
          "rebind: the bridge's lines %r" % lines)
    check(group_registrations(sender) == groups_before and not any("does not know the group" in line for line in lines),
          "rebind: the link joined another group: %r" % lines)


def group_registrations(sender):
    return [line for line in sender.bridge_lines() if "bridge: group registered" in line]


def obs_log_times(obs, since_wall, texts):
    """(seconds after since_wall, line) of the OBS log lines holding one of
    texts; OBS stamps its lines with the local time of day."""
    found = []
    for line in obs.log_lines():
        match = re.match(r"(\d\d):(\d\d):(\d\d)\.(\d\d\d): (.*)", line)
        if not match or not any(text in line for text in texts):
            continue
        h, m, sec, ms = (int(g) for g in match.groups()[:4])
        of_day = h * 3600 + m * 60 + sec + ms / 1000.0
        start = since_wall.hour * 3600 + since_wall.minute * 60 + since_wall.second + since_wall.microsecond / 1e6
        offset = (of_day - start) % 86400.0
        if offset < 43200.0:  # after since_wall, not before it
            found.append((offset, match.group(5)))
    return found


def check_restart(obs, watch, sender):
    before = group_registrations(sender)
    ended_before = len(sender.ended)
    sender.command("restart")
    restarted = time.monotonic()
    restarted_wall = datetime.datetime.now()
    wait_until("a new group for the bridge", lambda: len(group_registrations(sender)) > len(before), 5)
    new_group = group_registrations(sender)[-1]
    check(new_group != before[-1], "restart: the same group id again: %r" % new_group)
    print("restart: before %s; after %s" % (before[-1], new_group))

    # The source holds up to its 2 s of SRT latency, so a stop shows only
    # after that: the picture counts as uninterrupted when it is still
    # going after RESTART_SEAMLESS_S; otherwise it must be back within
    # RESTART_RECOVERY_S and then keep going for two seconds.
    samples = []
    stopped = back = None
    for s in watch.samples("the picture again after the restart", RESTART_RECOVERY_S + 2.0, since=restarted):
        samples.append(s)
        if not s.playing:
            stopped = stopped or s.time
            back = None
        elif stopped is not None and back is None:
            back = s.time
        if back is not None and s.time - back >= 2.0:
            break
        if stopped is None and s.time - restarted >= RESTART_SEAMLESS_S:
            break
    ends = sender.ended[ended_before:]
    print("restart: %s" % describe(samples[::2], restarted))
    print("restart: the caller ended %d time(s) and dialled again: %s"
          % (len(ends), ", ".join("%.1f s (status %s)" % (t - restarted, rc) for t, rc in ends) or "-"))
    for offset, line in obs_log_times(obs, restarted_wall, ("Disconnected", "Reconnected")):
        print("restart: OBS log after %.1f s: %s" % (offset, line))
    if stopped is None:
        print("restart: the picture never stopped")
    else:
        print("restart: picture stopped after %.1f s, back after %.1f s" % (stopped - restarted, back - restarted))
        check(back - restarted <= RESTART_RECOVERY_S, "restart: the picture came back only after %.1f s"
              % (back - restarted))
    check(all(s.groups == 1 for s in samples), "restart: groups left 1: %s" % describe(samples, restarted))
    check(samples[-1].paths == 1, "restart: %s paths in the new group" % samples[-1].paths)


def check_passphrase(args):
    with ObsSession(os.path.join(args.work_dir, "passphrase")) as obs:
        start_obs(obs, args, "[General]\npassword=%s\n" % ini_quoted(PASSPHRASE))
        address = obs.request("GetInputSettings", inputName=SOURCE)["inputSettings"].get("input")
        expected = EXPECTED_INPUT + "&passphrase=" + urllib.parse.quote(PASSPHRASE, safe="")
        check(address == expected, "source input is %r, expected %r" % (address, expected))
        sender = Sender(obs, args.bridge, PASSPHRASE)
        watch = Watch(obs, sender)
        try:
            first_picture(watch, sender, "passphrase")
            check_closed_links(watch, sender)
            check_rebind(watch, sender)
            check_restart(obs, watch, sender)
            sender.command("stats")
            quit_cleanly(obs, opened_srt=True)
        finally:
            sender.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--work-dir", required=True)
    parser.add_argument("--bridge", required=True, help="tavirel-srtla-bridge")
    args = parser.parse_args()
    started = time.monotonic()
    try:
        check_plain(args)
        check_passphrase(args)
    except ObsError as e:
        print("FAIL: %s" % e)
        print("(work folder kept: %s)" % args.work_dir)
        raise SystemExit(1)
    print("PASS after %.0f s" % (time.monotonic() - started))


if __name__ == "__main__":
    main()
