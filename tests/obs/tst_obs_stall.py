#!/usr/bin/env python3
"""Nobody but the live app takes the screen, in a real OBS Studio 30.

The sending apps are those of tst_obs_recovery.py (ffmpeg's testsrc2 behind
a tavirel-srtla-bridge of its own with three links, dialling again whenever
a dial ends), here at 3 Mbit/s. The live app's links are 127.0.0.2 to .4;
everybody else comes from 127.0.0.5 to .7. Cases, in one OBS session:

stall 1.5 s, stall 3 s
        Every link of the live app stalls, as in a tunnel; 0.4 s into the
        stall a second app starts dialling from the other addresses, and
        keeps at it for SECOND_DIALS_S. The first picture moves again after
        the stall, the second is never on screen, nobody stops or restarts
        the source, and the first app's caller never has to dial again.
junk    A stranger registers a group from the other addresses and sends
        10 Mbit/s of junk that looks like SRT data (hostile_sender) while the
        app streams. The statistics page and GetStats publish the app's group
        under the Stream-ID, at the app's own bitrate. Then the app restarts
        (killed, and started again at once as a new SRTLA session from its
        addresses) while the junk goes on: the new picture moves within
        BUDGET_S of the new caller's first dial, as on a quiet port.

Each case prints its figures before it is judged, and the verdicts come at
the end, so that one run shows every case's figures.
"""

import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from obs_session import ObsSession, check, kill, spawn, wait_until  # noqa: E402
from tst_obs_plugin import stats_page  # noqa: E402
from tst_obs_recovery import (BUDGET_S, STILL_AT_MOST_S, App, MediaActions, Watch, arguments, drive,  # noqa: E402
                              measure, other, start_obs, still_stretches)
from tst_obs_vendor import get_stats  # noqa: E402

RATE = "3M"
OTHER_LINKS = ["127.0.0.5", "127.0.0.6", "127.0.0.7"]
STALLS_S = (1.5, 3.0)
SECOND_AFTER_S = 0.4
# A second picture that took the source showed 3.5 to 3.8 s after its first
# dial; this is well past that and past the end of the longest stall.
SECOND_DIALS_S = 10.0
# The first picture must be moving all through the window's last seconds.
SETTLED_S = 3.0
JUNK_MBPS = 10
STREAM_ID = "live"
# Polls of the statistics page, once a second as a bitrate switcher reads it.
POLLS = 5
# The live group's bitrate beside the junk, against the app's own.
BITRATE_SPREAD = 0.3


class Verdicts:
    """Failed checks, told at the end."""

    def __init__(self):
        self.failed = []

    def expect(self, condition, message):
        if not condition:
            print("  not as expected: %s" % message)
            self.failed.append(message)

    def close(self):
        check(not self.failed, "; ".join(self.failed))


def longest_still(samples, look):
    """(start, end) of the longest time `look` did not move in `samples`;
    end is None when it had not moved again by the last one."""
    last_move = samples[0].time
    longest = (last_move, last_move)
    for s in samples[1:]:
        if s.look == look and s.moved:
            if s.time - last_move > longest[1] - longest[0]:
                longest = (last_move, s.time)
            last_move = s.time
    if samples[-1].time - last_move > longest[1] - longest[0]:
        return last_move, None
    return longest


def stall_case(args, port, obs, watch, actions, app, stall_s, verdicts):
    what = "stall %.1f s" % stall_s
    look = app.caller.look
    watch.until_moving(look, time.monotonic(), what + " (before it)")
    dials = len(app.caller.dials)
    app.bridge.command("stall %d" % round(stall_s * 1000))
    stalled = time.monotonic()
    samples = watch.during(SECOND_AFTER_S)
    second = App(args, port, obs.work_dir, "second-%s" % stall_s, other(look), OTHER_LINKS, RATE)
    try:
        watch.apps = [app, second]
        samples += watch.during(SECOND_DIALS_S)
    finally:
        watch.apps = [app]
        second.stop()
    dialled = second.caller.dials[0][0]
    seen = [s.time for s in samples if s.look == other(look)]
    still_from, still_to = longest_still(samples, look)
    settled = [s for s in samples if s.time >= samples[-1].time - SETTLED_S]
    settled_looks = {s.look for s in settled}
    settled_still = still_stretches(settled)
    media = ["%.2f s %s" % (t - stalled, a.replace("OBS_WEBSOCKET_MEDIA_INPUT_ACTION_", "").lower())
             for t, a in actions.since(stalled)]
    if still_to is None:
        still = "stood still from %.2f s into the stall on, never moving again" % (still_from - stalled)
    elif still_to - still_from <= STILL_AT_MOST_S:
        still = "never stood still longer than %.2f s" % (still_to - still_from)
    else:
        still = "stood still from %.2f s to %.2f s into the stall" % (still_from - stalled, still_to - stalled)
    print("%s: the first picture %s (the links back at %.1f s); in the last %.0f s still at most %.2f s, looks %s"
          % (what, still, stall_s, SETTLED_S, settled_still, sorted(str(l) for l in settled_looks)))
    print("%s: the second app dialled %d times from 0.4 s into the stall; its picture %s during %.1f s; "
          "media actions %s; the first caller dialled again %d times"
          % (what, len(second.caller.dials),
             "first seen %.2f s after its first dial" % (seen[0] - dialled) if seen else "never seen",
             samples[-1].time - dialled, media or "-", len(app.caller.dials) - dials))
    verdicts.expect(not seen, "%s: the second picture was on screen" % what)
    verdicts.expect(settled_looks == {look} and settled_still <= STILL_AT_MOST_S,
                    "%s: the first picture did not come back" % what)
    verdicts.expect(not media, "%s: the source was stopped or restarted: %s" % (what, media))
    verdicts.expect(len(app.caller.dials) == dials, "%s: the first caller had to dial again" % what)


def registered_group(bridge):
    """The head of the group id the bridge is registered with, as the
    statistics document names a group."""
    bridge.log.flush()
    with open(bridge.log.name, encoding="utf-8", errors="replace") as f:
        lines = [line for line in f if "bridge: group registered " in line]
    check(lines, "the bridge logged no group")
    return lines[-1].split("bridge: group registered ", 1)[1].split()[0]


class Stranger:
    """Junk that looks like SRT data, from a group of its own."""

    def __init__(self, program, port, work_dir):
        self.log_path = os.path.join(work_dir, "stranger.log")
        log = open(self.log_path, "wb")
        self.proc = spawn([program, "--receiver", "127.0.0.1:%d" % port, "--links", ",".join(OTHER_LINKS),
                           "--mbps", str(JUNK_MBPS), "--seconds", "600", "--keepalive-ms", "1000", "--no-dial"],
                          stdout=log, stderr=subprocess.STDOUT)
        log.close()
        line = wait_until("the stranger registered", self._registered, 15)
        self.group = line.split(" group=", 1)[1].split()[0][:12]

    def _registered(self):
        check(self.proc.poll() is None, "the stranger ended with %s" % self.proc.returncode)
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return next((line for line in f if line.startswith("sender: registered ")), None)

    def stop(self):
        kill(self.proc)


def poll_publishers(obs, watch, polls):
    """The statistics page's publishers, once a second."""
    found = []
    for _ in range(polls):
        watch.during(1.0)
        code, document = stats_page(obs)
        check(code == 0, "the statistics page did not answer (curl %d)" % code)
        found.append(document["publishers"])
    return found


def describe(publishers):
    return ", ".join("%s: %s %d kbit/s" % (key, p.get("group"), p.get("bitrate", -1))
                     for key, p in sorted(publishers.items())) or "none"


def junk_case(args, port, obs, watch, actions, app, apps, verdicts):
    look = app.caller.look
    watch.until_moving(look, time.monotonic(), "junk (before it)")
    group = registered_group(app.bridge)
    alone = poll_publishers(obs, watch, POLLS)
    own = statistics.median(p.get(STREAM_ID, {}).get("bitrate", 0) for p in alone)
    print("junk: the app alone, group %s, %.0f kbit/s under %r" % (group, own, STREAM_ID))
    stranger = Stranger(args.stranger, port, obs.work_dir)
    try:
        # The page's figures are per second: the first whole one with junk.
        watch.during(2.0)
        beside = poll_publishers(obs, watch, POLLS)
        answered = get_stats(obs)["publishers"]
        print("junk: stranger's group %s at %d Mbit/s; the page published %s" % (
            stranger.group, JUNK_MBPS, " | ".join(describe(p) for p in beside)))
        print("junk: GetStats published %s" % describe(answered))
        published = beside + [answered]
        groups = {p.get(STREAM_ID, {}).get("group") for p in published}
        rates = [p.get(STREAM_ID, {}).get("bitrate", 0) for p in published]
        verdicts.expect(groups == {group}, "junk: %r published the groups %s, not the app's %s"
                        % (STREAM_ID, sorted(str(g) for g in groups), group))
        verdicts.expect(all(abs(r - own) <= BITRATE_SPREAD * own for r in rates),
                        "junk: %r published %s kbit/s, the app sends %.0f" % (STREAM_ID, rates, own))
        verdicts.expect(all(p.get("group") != stranger.group for ps in published for p in ps.values()),
                        "junk: the stranger's group was published")

        app.stop()
        case_start = time.monotonic()
        app = App(args, port, obs.work_dir, "restart-beside-junk", other(look), rate=RATE)
        apps.append(app)
        watch.apps = [app]
        seconds = measure(watch, actions, app.caller, other(look), case_start, None, "junk: restart")
        print("junk: restart %.2f s (budget %.1f s)" % (seconds, BUDGET_S))
        verdicts.expect(seconds <= BUDGET_S, "junk: the restart took %.2f s, more than %.1f s" % (seconds, BUDGET_S))
        check(stranger.proc.poll() is None, "the stranger ended before the restart was over")
    finally:
        stranger.stop()
    return app


def run(args):
    verdicts = Verdicts()
    with ObsSession(os.path.join(args.work_dir, "session")) as obs:
        port = start_obs(obs, args)
        actions = MediaActions(obs.websocket_port)
        watch = Watch(obs)
        apps = []
        try:
            case_start = time.monotonic()
            app = App(args, port, obs.work_dir, "app", "plain", rate=RATE)
            apps.append(app)
            watch.apps = [app]
            print("first caller: %.2f s" % measure(watch, actions, app.caller, "plain", case_start, None,
                                                   "first caller"))
            for stall_s in STALLS_S:
                stall_case(args, port, obs, watch, actions, app, stall_s, verdicts)
            app = junk_case(args, port, obs, watch, actions, app, apps, verdicts)
        finally:
            actions.close()
            for a in apps:
                a.stop()
        obs.quit_cleanly(opened_srt=True)
    verdicts.close()


def main():
    parser = arguments()
    parser.add_argument("--stranger", required=True, help="hostile_sender")
    drive(run, parser.parse_args())


if __name__ == "__main__":
    main()
