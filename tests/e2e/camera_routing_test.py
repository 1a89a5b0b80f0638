#!/usr/bin/env python3
"""Callers routed by their SRT stream id, every part real: ffmpeg callers
(each with its own bridge, as two phones) -> tavirel-srtla-receiver with
--camera cam2=PORT -> two ffmpeg SRT listeners, the receiver's own and
cam2's.

A table of callers, one at a time: no stream id, the default "live", an
unknown id, cam2's, and cam3's, whose listener is not there; each must reach
only the listener it names. Then two phones at once, one for each listener,
and two phones for one camera: the first keeps it. Prints the time from a
caller's start to its listener's first stream data.
"""

import argparse
import os
import shutil
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from driver import Child, Failure, check, wait_until  # noqa: E402
from loopback import free_udp_ports, udp_ports_bound  # noqa: E402

SKIP = 77
LATENCY_US = 1000000
# About a second of the 1 Mbit/s picture: a stream, not a stray packet.
STREAM_BYTES = 100000


class Listener:
    def __init__(self, work, name, port):
        self.path = os.path.join(work, name + ".ts")
        self.child = Child(name, [
            "ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "info", "-y",
            "-probesize", "65536", "-analyzeduration", "500000", "-i",
            "srt://127.0.0.1:%d?mode=listener&latency=%d&listen_timeout=60000000" % (port, LATENCY_US),
            "-c", "copy", "-f", "mpegts", self.path], work)
        wait_until("the SRT listener on %d" % port, lambda: port in udp_ports_bound() or not self.child.alive(), 10,
                   interval=0.05)
        check(self.child.alive(), "the listener %s ended at once" % name)

    def size(self):
        return os.path.getsize(self.path) if os.path.exists(self.path) else 0


def phone(work, args, name, listen_port, links, stream_id):
    """A bridge with links of its own and an ffmpeg caller behind it."""
    bridge_port = free_udp_ports(1)[0]
    bridge = Child("bridge-" + name, [args.bridge, "--srt-port", str(bridge_port), "--receiver",
                                      "127.0.0.1:%d" % listen_port, "--links", ",".join(links)], work)
    bridge.wait_for_line(r"^bridge: all %d links registered$" % len(links), 10)
    target = "srt://127.0.0.1:%d?mode=caller&latency=%d&pkt_size=1316" % (bridge_port, LATENCY_US)
    if stream_id is not None:
        target += "&streamid=" + stream_id
    caller = Child("caller-" + name, [
        "ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "warning", "-re",
        "-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25", "-t", "20",
        "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "25", "-b:v", "1M",
        "-f", "mpegts", target], work)
    return [caller, bridge], time.monotonic()


def first_data(listener, since, what):
    wait_until(what, lambda: listener.size() >= 1 or not listener.child.alive(), 15, interval=0.02)
    first = time.monotonic() - since
    wait_until(what + " (a stream)", lambda: listener.size() >= STREAM_BYTES or not listener.child.alive(), 20)
    check(listener.size() >= STREAM_BYTES, "%s: the listener ended; see its log" % what)
    return first


# Stream id of the caller, and which listener takes it: the receiver's own,
# cam2's, or nobody (cam3's listener does not run).
CALLERS = [(None, "own"), ("live", "own"), ("somebody-else", "own"), ("cam2", "cam2"), ("cam3", None),
           ("cam2", "cam2")]


def run(args):
    work = args.work_dir
    listen_port, srt_port, cam_port, absent_port = free_udp_ports(4)
    links = [["127.0.0.2", "127.0.0.3"], ["127.0.0.4", "127.0.0.5"]]
    children = []
    try:
        receiver = Child("receiver", [args.receiver, "--listen-port", str(listen_port), "--srt-port", str(srt_port),
                                      "--camera", "cam2=%d" % cam_port, "--camera", "cam3=%d" % absent_port], work)
        children.append(receiver)
        receiver.wait_for_line(r"^START \|", 10)
        for n, (stream_id, taker_name) in enumerate(CALLERS):
            listeners = {"own": Listener(work, "listener-own-%d" % n, srt_port),
                         "cam2": Listener(work, "listener-cam2-%d" % n, cam_port)}
            children += [listener.child for listener in listeners.values()]
            started, since = phone(work, args, "case-%d" % n, listen_port, links[n % 2], stream_id)
            children += started
            if taker_name is None:
                # The caller gives up after SRT's connect time-out.
                wait_until("the caller for %r to give up" % stream_id, lambda: not started[0].alive(), 15)
                check(all(listener.size() == 0 for listener in listeners.values()),
                      "stream id %r reached a listener it does not name" % stream_id)
                print("routing: stream id %r -> nobody (its listener is not there); the caller gave up" % stream_id)
            else:
                seconds = first_data(listeners[taker_name], since, "stream id %r at its listener" % stream_id)
                check(all(listener.size() == 0 for name, listener in listeners.items() if name != taker_name),
                      "stream id %r reached the other listener too" % stream_id)
                print("routing: stream id %r -> %s listener, first data %.3f s after the caller's start"
                      % (stream_id, taker_name, seconds))
            for child in started + [listener.child for listener in listeners.values()]:
                child.close()

        # Two phones at once, each its own listener.
        own = Listener(work, "listener-own-both", srt_port)
        cam = Listener(work, "listener-cam2-both", cam_port)
        children += [own.child, cam.child]
        first, since_first = phone(work, args, "phone1", listen_port, links[0], None)
        children += first
        first_data(own, since_first, "phone 1 at the receiver's own listener")
        second, since_second = phone(work, args, "phone2", listen_port, links[1], "cam2")
        children += second
        before = own.size()
        seconds = first_data(cam, since_second, "phone 2 at cam2's listener")
        time.sleep(1)
        check(own.size() > before, "phone 1's stream stopped when phone 2 came")
        print("routing: two phones at once; phone 2 at cam2's listener %.3f s after its start, phone 1 flowing on"
              % seconds)

        # A third phone for cam2 while phone 2 streams: cam2's stays phone 2's.
        third, _ = phone(work, args, "phone3", listen_port, ["127.0.0.6", "127.0.0.7"], "cam2")
        children += third
        before = cam.size()
        wait_until("the third phone to give up", lambda: not third[0].alive(), 15)
        check(cam.size() > before, "phone 2's stream stopped when a third phone dialed cam2")
        print("routing: a second phone for cam2 waited; phone 2 kept the camera")
    finally:
        for child in reversed(children):
            child.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bridge", required=True)
    parser.add_argument("--receiver", required=True)
    parser.add_argument("--work-dir", required=True)
    args = parser.parse_args()
    if shutil.which("ffmpeg") is None:
        print("skipped: ffmpeg is not installed")
        return SKIP
    shutil.rmtree(args.work_dir, ignore_errors=True)
    os.makedirs(args.work_dir)
    try:
        run(args)
    except Failure as failure:
        print("FAIL: %s (logs in %s)" % (failure, args.work_dir))
        return 1
    print("routing: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
