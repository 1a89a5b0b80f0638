#!/usr/bin/env python3
"""Real OBS with the plug-in, inside the lab's PC namespace only (started
there by portmap_lab_test.py, TAVIREL_LAB=pc): the dock starts the receiver
with OBS, opens the port on the lab's router, and the source shows the
phone's stream. Prints "lab-obs: port open" when the router line is in the
OBS log, then waits for a moving picture and quits OBS cleanly; the driver
checks that the router forwards nothing after the unload.

With --quit-when-told (obs_quit_lab_test.py) it waits for the IPv6 pinhole
too, then for a line on its standard input while the driver silences the
router, and quits OBS then: cleanly with status 0 within 4 s of the SIGINT,
or with --memcheck under valgrind's memcheck, in no set time but without a
memcheck error in the plug-in's code; in both, the port mapper's threads
must be gone by the unload line.
"""

import argparse
import os
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "obs"))
import memcheck  # noqa: E402
from obs_session import LOAD_LINE, PLUGIN_SETTINGS, UNLOAD_LINE, ObsSession  # noqa: E402
from driver import check, wait_until  # noqa: E402

SOURCE = "Tavirel SRTLA"
FORWARDED = ("[Tavirel SRTLA] NETZWERK | Router: UDP 5000 weitergeleitet (UPnP), von außen erreichbar unter "
             "203.0.113.1:5000")
PINHOLE = "[Tavirel SRTLA] NETZWERK | IPv6: UDP 5000 am Router freigegeben, erreichbar unter [2001:db8:2::20]:5000"
# Under memcheck OBS starts and quits many times slower.
SLOW_UNDER_MEMCHECK = 6
# The port mapper's threads, by the names Qt gives them from their object
# names ("Tavirel port mapping", "... IPv4"), of which Linux keeps 15 bytes.
MAPPER_THREAD = "Tavirel port mapping"[:15]
# How long after the unload line the thread may still be seen: its end
# after the join, and the log's milliseconds.
THREAD_END_MARGIN = 0.2


class ThreadWatch(threading.Thread):
    """Looks for a thread of a given name in a process until the process is
    gone. last_seen: the latest wall-clock time, taken before a look that
    found the thread, so the thread existed at that time or later."""

    def __init__(self, pid, name):
        super().__init__(daemon=True)
        self.tasks = "/proc/%d/task" % pid
        self.name = name
        self.last_seen = None
        self.start()

    def run(self):
        while True:
            looked_at = time.time()
            try:
                tasks = os.listdir(self.tasks)
            except OSError:
                return
            for task in tasks:
                try:
                    with open(os.path.join(self.tasks, task, "comm"), encoding="utf-8", errors="replace") as f:
                        if f.read().strip() == self.name:
                            self.last_seen = looked_at
                except OSError:
                    pass
            time.sleep(0.01)


def seconds_of_day(wall_clock):
    """A time.time() value as OBS stamps its log: local seconds since midnight."""
    t = time.localtime(wall_clock)
    return t.tm_hour * 3600 + t.tm_min * 60 + t.tm_sec + wall_clock % 1


def quit_when_told(obs, under_memcheck):
    sys.stdin.readline()
    watch = ThreadWatch(obs.obs.pid, MAPPER_THREAD)
    check(wait_until("a look at OBS's threads", lambda: watch.last_seen, 10),
          "no thread %r in OBS before the quit" % MAPPER_THREAD)
    quit_at = time.monotonic()
    try:
        # The time bound is for OBS at its own speed.
        obs.quit_cleanly(within=300 if under_memcheck else 4)
    finally:
        print("lab-obs: OBS ended %.2f s after the quit, status %s"
              % (time.monotonic() - quit_at, obs.obs.returncode), flush=True)
    watch.join(10)
    unloaded = obs.timed_log_lines(UNLOAD_LINE)[-1][0]
    # Wrapped into (-12 h, 12 h], in case midnight fell in between.
    after = (seconds_of_day(watch.last_seen) - unloaded + 43200) % 86400 - 43200
    print("lab-obs: the port mapper's thread last seen %.3f s %s the unload line"
          % (abs(after), "after" if after > 0 else "before"), flush=True)
    if under_memcheck:
        memcheck.check_our_code(obs)
    check(after < THREAD_END_MARGIN, "the port mapper's thread ran on %.2f s after the unload" % after)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--work-dir", required=True)
    parser.add_argument("--quit-when-told", action="store_true")
    parser.add_argument("--memcheck", action="store_true")
    args = parser.parse_args()
    check(os.environ.get("TAVIREL_LAB") == "pc", "runs only inside the lab's PC namespace")
    slow = SLOW_UNDER_MEMCHECK if args.memcheck else 1
    with ObsSession(args.work_dir) as obs:
        if args.memcheck:
            memcheck.start_under_memcheck(obs)
        # Quitting, no media source may have opened an SRT address: libsrt
        # itself crashes in OBS's exit then (see quit_cleanly).
        settings = "[General]\nmapPort=true\n" + ("autoSource=false\n" if args.quit_when_told else "")
        obs.write_settings(*PLUGIN_SETTINGS, settings)
        obs.install_plugin(args.build_dir, "obs_plugin")
        started = time.monotonic()
        obs.start(timeout=60 * slow)
        obs.wait_for_log(LOAD_LINE, timeout=30 * slow)
        obs.wait_for_log(FORWARDED, timeout=30 * slow)
        if args.quit_when_told:
            obs.wait_for_log(PINHOLE, timeout=30 * slow)
        print("lab-obs: port open %.2f s after OBS started" % (time.monotonic() - started), flush=True)
        if args.quit_when_told:
            quit_when_told(obs, args.memcheck)
            print("lab-obs: passed", flush=True)
            return 0
        opened = time.monotonic()

        def playing():
            return obs.request("GetMediaInputStatus", inputName=SOURCE)["mediaState"] == "OBS_MEDIA_STATE_PLAYING"

        wait_until("the phone's stream playing in the source", playing, 60, interval=0.5)
        # Playing comes with the connection; the picture, SRT's 2 s latency
        # later. testsrc2's clock makes each picture differ from the last.
        last = [obs.screenshot(SOURCE, 320, 180)[2]]

        def moving():
            now = obs.screenshot(SOURCE, 320, 180)[2]
            moved = now != last[0]
            last[0] = now
            return moved

        wait_until("a moving picture in the source", moving, 30, interval=0.5)
        print("lab-obs: picture %.2f s after the port was open" % (time.monotonic() - opened), flush=True)
        obs.quit_cleanly(opened_srt=True)
    print("lab-obs: passed", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
