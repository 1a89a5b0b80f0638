#!/usr/bin/env python3
"""Two phones, each its own picture, in a real OBS Studio 30.

The settings store is seeded with free ports of the test's own, one further
camera, cam2, on a port of its own, autoStart and autoSource on, mapPort
off. Each phone is an app of tst_obs_recovery.py: ffmpeg's testsrc2 as its
SRT caller behind a tavirel-srtla-bridge of its own, dialling again
whenever a dial ends. Phone 1 sends from 127.0.0.2 to .4 with no stream id,
its picture plain; phone 2 from 127.0.0.5 to .7 with streamid=cam2, negated
(the bars in the reverse order), and after its restart with red and green
swapped. Screenshots of both sources, taken in turn, tell the looks apart by
the colour of each bar; no screenshot of one source may ever show the other
phone's look.

Each --case is an OBS session of its own that starts with
  pictures  Both phones dial at once: "Tavirel SRTLA" shows phone 1's
            picture moving, "Tavirel SRTLA cam2" phone 2's. The statistics
            page, GetStats and StatsUpdated each have both publishers, the
            dock's stream id and cam2, with three links each.
then goes on with
  restart   Phone 2's caller and bridge end and come again at once, as a
            restarted app: cam2 moves in the new look within BUDGET_S of the
            new caller's first dial; phone 1's picture never stands still
            longer than a frame gap, its source is neither stopped nor
            restarted, no reopen line names it, its caller never dials again.
            (--case restart)
  stall     Every link of phone 1 stalls for 3 s while phone 2 streams:
            phone 2's picture moves all along, phone 1's moves again after
            the stall; no source is reopened, stopped or restarted, and no
            caller dials again. (--case streams)
  nothing more, with a passphrase in the dock (seeded as a plain value,
            which the dock moves to the credential store) that both callers
            use. (--case passphrase)

Each phone's time from its caller's first dial to its source's picture is
printed. Figures come first, the verdicts at the end.
"""

import os
import sys
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from obs_session import (LIBSRT_CLOSING_ALL, LOAD_LINE, PLUGIN_SETTINGS, VENDOR_EVENTS, ObsSession, check,  # noqa: E402
                         udp_ports_bound, wait_until)
from loopback import free_udp_port_pair, free_udp_ports  # noqa: E402
from srtla_sender import LINKS  # noqa: E402
from tst_obs_failover import ini_quoted  # noqa: E402
from tst_obs_plugin import SOURCE, current_scene, scene_source_names, stats_page  # noqa: E402
from tst_obs_recovery import (BUDGET_S, STILL_AT_MOST_S, App, MediaActions, Watch, arguments, drive,  # noqa: E402
                              still_stretches)
from tst_obs_stall import Verdicts, longest_still  # noqa: E402

CAMERA = "cam2"
CAMERA_SOURCE = SOURCE + " " + CAMERA
PHONE2_LINKS = ["127.0.0.5", "127.0.0.6", "127.0.0.7"]
# Each source's looks: what its phone may show; the other phone's are never.
LOOKS_OF = {SOURCE: {"plain"}, CAMERA_SOURCE: {"negated", "swapped"}}
# Both sources at once, each one shot every 40 ms: as many screenshots a
# second as one source gets in the recovery cases, so a 2-core machine keeps up.
SHOT_EVERY_S = 0.04
PICTURE_TIMEOUT_S = 30.0
SETTLE_S = 4.0
STALL_S = 3.0
# The stall, SRT's 2 s of latency and time to be seen moving again.
STALL_WATCH_S = STALL_S + 5.0
# The last seconds of the stall's window in which phone 1 must be moving.
SETTLED_S = 2.0
# 10 to 79 characters, with characters a URL treats specially.
PASSPHRASE = "two phones & one #secret"
REOPENED = "neu geöffnet"


class Phones:
    """Both sources, their media actions and the phones feeding them."""

    def __init__(self, obs, args, port, verdicts):
        self.obs, self.args, self.port, self.verdicts = obs, args, port, verdicts
        self.watches = {name: Watch(obs, name, SHOT_EVERY_S) for name in LOOKS_OF}
        self.actions = {name: MediaActions(obs.websocket_port, name) for name in LOOKS_OF}
        self.apps = {}
        self.started = []
        self.crossed = []

    def dial(self, source, look, name, query=""):
        """A phone for `source` starts (a previous one for it stops first)."""
        if source in self.apps:
            self.apps.pop(source).stop()
        links = LINKS if source == SOURCE else PHONE2_LINKS
        if source == CAMERA_SOURCE:
            query += "&streamid=" + CAMERA
        app = App(self.args, self.port, self.obs.work_dir, name, look, links, query=query)
        self.apps[source] = app
        self.started.append(app)
        return app

    def sample(self):
        """One screenshot of each source, taken side by side in one request
        batch, while every caller keeps dialling."""
        watches = list(self.watches.items())
        for _, watch in watches:
            watch.pause()
        for app in self.apps.values():
            app.caller.keep_calling()
        responses = self.obs.request_batch([watch.screenshot_request() for _, watch in watches])
        shots = {}
        for (name, watch), response in zip(watches, responses):
            s = watch.reading(response)
            if s.look is not None and s.look not in LOOKS_OF[name]:
                self.crossed.append("%s showed %s" % (name, s.look))
            shots[name] = s
        return shots

    def during(self, seconds):
        start = time.monotonic()
        samples = {name: [] for name in self.watches}
        while not samples[SOURCE] or samples[SOURCE][-1].time - start < seconds:
            for name, s in self.sample().items():
                samples[name].append(s)
        return samples

    def until_moving(self, looks, since, what):
        """Samples until each source in `looks` shows its look moving in two
        shots in a row; returns {source: time it did}, and all samples."""
        moving = {}
        samples = {name: [] for name in self.watches}
        while len(moving) < len(looks):
            for name, s in self.sample().items():
                samples[name].append(s)
                previous = samples[name][-2] if len(samples[name]) > 1 else None
                if (name in looks and name not in moving and s.look == looks[name] and s.moved
                        and previous is not None and previous.look == looks[name]):
                    moving[name] = s.time
            check(time.monotonic() - since < PICTURE_TIMEOUT_S, "%s: no moving picture in %s after %.0f s"
                  % (what, sorted(set(looks) - set(moving)), PICTURE_TIMEOUT_S))
        return moving, samples

    def first_dial(self, source, since):
        caller = self.apps[source].caller
        return caller.first_dial(caller.look, since)

    def media(self, source, since):
        return ["%.2f s %s" % (t - since, a.replace("OBS_WEBSOCKET_MEDIA_INPUT_ACTION_", "").lower())
                for t, a in self.actions[source].since(since)]

    def dials(self):
        return {source: len(app.caller.dials) for source, app in self.apps.items()}

    def close(self):
        for actions in self.actions.values():
            actions.close()
        for app in self.started:
            app.stop()


def reopen_lines(obs):
    return [line for line in obs.log_lines() if "SRT-Quelle" in line and REOPENED in line]


def reopened_source(line):
    """The source a reopen line names: the camera's carries its name."""
    return CAMERA_SOURCE if "„%s“" % CAMERA_SOURCE in line else SOURCE


def start_obs(obs, args, passphrase=None):
    """OBS with the plug-in and cam2 on free ports, both sources in the
    scene, both listening; returns the SRTLA port."""
    port = free_udp_port_pair(2)
    target_port = port + 2
    camera_port = next(p for p in free_udp_ports(3) if p not in (port, target_port))
    general = "listenPort=%d\ntargetPort=%d\nautoStart=true\nautoSource=true\nmapPort=false\n" % (port, target_port)
    if passphrase:
        general += "password=%s\n" % ini_quoted(passphrase)
    obs.write_settings(*PLUGIN_SETTINGS, "[General]\n%s\n[cameras]\n1\\port=%d\n1\\streamId=%s\nsize=1\n"
                       % (general, camera_port, CAMERA))
    obs.install_plugin(args.build_dir, "obs_plugin")
    obs.start()
    obs.wait_for_log(LOAD_LINE)
    scene = current_scene(obs)
    wait_until("both sources in scene %r" % scene,
               lambda: set(LOOKS_OF) <= set(scene_source_names(obs, scene)), 20)
    for name, listener in ((SOURCE, target_port), (CAMERA_SOURCE, camera_port)):
        address = obs.request("GetInputSettings", inputName=name)["inputSettings"].get("input", "")
        check(":%d?" % listener in address, "%r listens on %r" % (name, address))
        if passphrase:
            check("&passphrase=" + urllib.parse.quote(passphrase, safe="") in address,
                  "%r has no passphrase: %r" % (name, address))
    wait_until("UDP %d, %d and %d bound" % (port, target_port, camera_port),
               lambda: {port, target_port, camera_port} <= udp_ports_bound(), 20)
    return port


def pictures(phones, query, what):
    """Both phones dial at once; each source must show its own phone's
    picture moving, and keep it."""
    start = time.monotonic()
    phones.dial(SOURCE, "plain", "phone1", query)
    phones.dial(CAMERA_SOURCE, "negated", "phone2", query)
    looks = {SOURCE: "plain", CAMERA_SOURCE: "negated"}
    moving, _ = phones.until_moving(looks, start, what)
    for name in looks:
        print("%s: %r shows its phone %.2f s after that phone's first dial"
              % (what, name, moving[name] - phones.first_dial(name, start)))
    samples = phones.during(SETTLE_S)
    for name, look in looks.items():
        shown = {s.look for s in samples[name]}
        longest = still_stretches(samples[name])
        print("%s: then %r for %.0f s: looks %s, still at most %.2f s"
              % (what, name, SETTLE_S, sorted(str(l) for l in shown), longest))
        phones.verdicts.expect(shown == {look} and longest <= STILL_AT_MOST_S,
                               "%s: %r did not keep showing its phone" % (what, name))
    check_publishers(phones.obs, what)


# The dock's default stream id: the key of phone 1's publisher.
STREAM_KEY = "live"


def check_publishers(obs, what):
    """Each phone is a publisher of its own, with its three links, on the
    statistics page, in GetStats and in the latest StatsUpdated event."""
    vendor = obs.request("CallVendorRequest", vendorName="tavirel-srtla", requestType="GetStats")["responseData"]
    events = [e["eventData"].get("eventData") for _, e in obs.collect_events(1.5)
              if e.get("eventType") == "VendorEvent" and e.get("eventData", {}).get("eventType") == "StatsUpdated"]
    code, page = stats_page(obs)
    readings = {"page": page if code == 0 else None, "GetStats": vendor, "StatsUpdated": events[-1] if events else None}
    for reading, document in readings.items():
        publishers = (document or {}).get("publishers", {})
        links = {key: len(entry.get("links", [])) for key, entry in publishers.items()}
        print("%s: %s has the publishers %s (links each)" % (what, reading, links))
        check(links == {STREAM_KEY: len(LINKS), CAMERA: len(PHONE2_LINKS)},
              "%s: %s has the publishers %s" % (what, reading, links))


# With a libsrt that closes every connection along with one, both sources
# reopen and start decoding at once: half a second more than one source's
# reopen.
CLOSING_ALL_BUDGET_S = BUDGET_S + 0.5


def restart(phones):
    """Phone 2 restarts; camera 2 is back in time, phone 1 never notices.
    With a libsrt that closes every connection along with one, phone 1
    cannot go on: the plug-in reopens both sources at once, and both are
    back within CLOSING_ALL_BUDGET_S."""
    what = "restart"
    obs, verdicts = phones.obs, phones.verdicts
    libsrt = obs.libsrt_versions()
    closing_all = bool(libsrt & LIBSRT_CLOSING_ALL)
    before = phones.dials()
    reopens = len(reopen_lines(obs))
    start = time.monotonic()
    phones.dial(CAMERA_SOURCE, "swapped", "phone2-restarted")
    moving, samples = phones.until_moving({CAMERA_SOURCE: "swapped"}, start, what)
    seconds = moving[CAMERA_SOURCE] - phones.first_dial(CAMERA_SOURCE, start)
    more = phones.during(2.0)
    main = samples[SOURCE] + more[SOURCE]
    lines = reopen_lines(obs)[reopens:]
    main_still = still_stretches(main)
    print("%s: libsrt %s in OBS%s" % (what, ", ".join(sorted(libsrt)) or "(none mapped)",
                                     ", which closes every SRT connection along with one" if closing_all else ""))
    print("%s: %r back in the new look %.2f s after the new caller's first dial; "
          "then still at most %.2f s" % (what, CAMERA_SOURCE, seconds, still_stretches(more[CAMERA_SOURCE])))
    print("%s: %r meanwhile: %d screenshots in %.1f s, looks %s, still at most %.2f s, media actions %s; "
          "%r's media actions %s" % (what, SOURCE, len(main), main[-1].time - main[0].time,
                                     sorted(str(s) for s in {s.look for s in main}), main_still,
                                     phones.media(SOURCE, start) or "-", CAMERA_SOURCE,
                                     phones.media(CAMERA_SOURCE, start - 1.0) or "-"))
    print("%s: reopen lines %s" % (what, lines or "-"))
    budget = CLOSING_ALL_BUDGET_S if closing_all else BUDGET_S
    verdicts.expect(seconds <= budget, "%s: camera 2 back after %.2f s (budget %.1f s)" % (what, seconds, budget))
    verdicts.expect({s.look for s in more[CAMERA_SOURCE]} == {"swapped"}
                    and still_stretches(more[CAMERA_SOURCE]) <= STILL_AT_MOST_S,
                    "%s: camera 2's new picture did not keep going" % what)
    if closing_all:
        verdicts.expect({s.look for s in main} <= {"plain", None} and main_still <= budget
                        and {s.look for s in more[SOURCE]} == {"plain"}
                        and still_stretches(more[SOURCE]) <= STILL_AT_MOST_S,
                        "%s: phone 1's picture stood still %.2f s, or left, or did not come back"
                        % (what, main_still))
        verdicts.expect(sorted(reopened_source(line) for line in lines) == sorted([SOURCE, CAMERA_SOURCE]),
                        "%s: not each source reopened once: %s" % (what, lines))
        return
    verdicts.expect({s.look for s in main} == {"plain"} and main_still <= STILL_AT_MOST_S,
                    "%s: phone 1's picture stood still %.2f s or left" % (what, main_still))
    verdicts.expect(not phones.media(SOURCE, start), "%s: %r was stopped or restarted" % (what, SOURCE))
    verdicts.expect(all(reopened_source(line) == CAMERA_SOURCE for line in lines),
                    "%s: a reopen of %r: %s" % (what, SOURCE, lines))
    verdicts.expect(phones.dials()[SOURCE] == before[SOURCE], "%s: phone 1's caller had to dial again" % what)


def stall(phones):
    """Phone 1's links stall while phone 2 streams: nothing moves between
    the sources."""
    what = "stall %.0f s" % STALL_S
    obs, verdicts = phones.obs, phones.verdicts
    before = phones.dials()
    reopens = len(reopen_lines(obs))
    phones.apps[SOURCE].bridge.command("stall %d" % round(STALL_S * 1000))
    start = time.monotonic()
    samples = phones.during(STALL_WATCH_S)
    lines = reopen_lines(obs)[reopens:]
    main, camera = samples[SOURCE], samples[CAMERA_SOURCE]
    camera_look = phones.apps[CAMERA_SOURCE].caller.look
    still_from, still_to = longest_still(main, "plain")
    settled = [s for s in main if s.time >= main[-1].time - SETTLED_S]
    print("%s: %r stood still from %.2f s to %s into the stall; in the last %.0f s looks %s, still at most %.2f s"
          % (what, SOURCE, still_from - start, "%.2f s" % (still_to - start) if still_to else "the end",
             SETTLED_S, sorted(str(s) for s in {s.look for s in settled}), still_stretches(settled)))
    print("%s: %r all along: looks %s, still at most %.2f s; media actions %s / %s; reopen lines %s; "
          "dials again %s" % (what, CAMERA_SOURCE, sorted(str(s) for s in {s.look for s in camera}),
                              still_stretches(camera), phones.media(SOURCE, start) or "-",
                              phones.media(CAMERA_SOURCE, start) or "-", lines or "-",
                              {name: n - before[name] for name, n in phones.dials().items()}))
    verdicts.expect({s.look for s in camera} == {camera_look} and still_stretches(camera) <= STILL_AT_MOST_S,
                    "%s: camera 2's picture did not keep going" % what)
    verdicts.expect({s.look for s in settled} == {"plain"} and still_stretches(settled) <= STILL_AT_MOST_S,
                    "%s: phone 1's picture did not come back" % what)
    verdicts.expect(not lines, "%s: a source was reopened: %s" % (what, lines))
    verdicts.expect(not phones.media(SOURCE, start) and not phones.media(CAMERA_SOURCE, start),
                    "%s: a source was stopped or restarted" % what)
    verdicts.expect(phones.dials() == before, "%s: a caller had to dial again" % what)


def run(args):
    verdicts = Verdicts()
    passphrase = PASSPHRASE if args.case == "passphrase" else None
    with ObsSession(os.path.join(args.work_dir, "session"), event_subscriptions=VENDOR_EVENTS) as obs:
        port = start_obs(obs, args, passphrase)
        phones = Phones(obs, args, port, verdicts)
        try:
            query = "&passphrase=" + urllib.parse.quote(passphrase, safe="") if passphrase else ""
            pictures(phones, query, args.case)
            if args.case == "restart":
                restart(phones)
            elif args.case == "streams":
                stall(phones)
            verdicts.expect(not phones.crossed, "a source showed the other phone: %s" % phones.crossed[:5])
        finally:
            phones.close()
        obs.quit_cleanly(opened_srt=True)
    verdicts.close()


def main():
    parser = arguments()
    parser.add_argument("--case", choices=("streams", "restart", "passphrase"), required=True)
    drive(run, parser.parse_args())


if __name__ == "__main__":
    main()
