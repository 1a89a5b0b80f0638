#!/usr/bin/env python3
"""The statistics page with a real stream behind it, read the way NOALBS
reads it:

ffmpeg (SRT caller, constant bit rate, stream id "phone") ->
tavirel-srtla-bridge (3 links) -> tavirel-srtla-receiver --stats-port P
--stream-id cam1 -> ffmpeg (SRT listener); real curl polls
http://127.0.0.1:P/stats once a second.

Checks, on every poll: the JSON types NOALBS's strict reader needs, under
both keys (the receiver's stream id for the group feeding the listener, and
the caller's own SRT stream id). Then, against what is measured apart from
the receiver: the bit rate is within 10 % of the bytes per second the
bridge forwarded; the RTT rises when the bridge holds the return path back
by 150 ms; loss is counted once the bridge loses datagrams on the way in and
the listener's NAKs come.

With --cameras, two phones instead (each a bridge with links of its own and
an ffmpeg caller, the second one's stream id "cam2"), the receiver with
--camera cam2=PORT and a listener for each: the page has a publisher under
"cam2" only once phone 2's caller is through, then one for each phone (told
apart by their number of links) beside each other, each with its own bit
rate, and none for cam2 again once phone 2 is gone while phone 1's stays.
"""

import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from driver import Child, Failure, check, wait_until  # noqa: E402
from loopback import free_tcp_port, free_udp_ports  # noqa: E402
import three_link_chain  # noqa: E402
from three_link_chain import CALLER_STREAM_ID, FEED_KEY, LATENCY_US, LINKS  # noqa: E402

SKIP = 77
# Constant bit rate: the transport stream is padded to this many bit/s.
BITRATE_TOLERANCE = 0.10
RETURN_DELAY_MS = 150
LOSS_EVERY = 40

# The members NOALBS's "SrtLiveServer" source reads, with the JSON type its
# strict reader accepts: an integer written as 1.0 fails it.
INTEGER, NUMBER, ARRAY = "integer", "number", "array"
MEMBERS = {
    "bitrate": INTEGER, "rtt": NUMBER, "uptime": INTEGER, "mbpsRecvRate": NUMBER, "mbpsBandwidth": NUMBER,
    "msRcvBuf": INTEGER, "pktRcvLoss": INTEGER, "pktRcvDrop": INTEGER, "bytesRcvLoss": INTEGER,
    "bytesRcvDrop": INTEGER, "dropped_pkts": INTEGER, "links": ARRAY,
}
NOT_NEGATIVE = ("bytesRcvLoss", "bytesRcvDrop")


def type_errors(key, publisher):
    errors = []
    for name, kind in MEMBERS.items():
        if name not in publisher:
            errors.append("%s: %s is missing" % (key, name))
            continue
        value = publisher[name]
        good = {INTEGER: isinstance(value, int) and not isinstance(value, bool),
                NUMBER: isinstance(value, (int, float)) and not isinstance(value, bool),
                ARRAY: isinstance(value, list)}[kind]
        if not good:
            errors.append("%s: %s is %r, not a JSON %s" % (key, name, value, kind))
        elif name in NOT_NEGATIVE and value < 0:
            errors.append("%s: %s is negative (%r)" % (key, name, value))
    return errors


class Page:
    """Polls the page with real curl and checks every document it gets."""

    def __init__(self, port, keys=(FEED_KEY, CALLER_STREAM_ID)):
        self.url = "http://127.0.0.1:%d/stats" % port
        self.keys = keys
        self.errors = []
        self.polls = 0

    def publishers(self):
        """Every publisher of one fresh document, each type-checked."""
        out = subprocess.run(["curl", "-sS", "--fail", "--max-time", "3", self.url], capture_output=True,
                             text=True, timeout=10)
        check(out.returncode == 0, "curl failed (%d): %s" % (out.returncode, out.stderr.strip()))
        document = json.loads(out.stdout)
        self.polls += 1
        check(document.get("status") == "ok", "the page's status is %r" % document.get("status"))
        publishers = document.get("publishers", {})
        for key, publisher in publishers.items():
            for error in type_errors(key, publisher):
                if error not in self.errors:
                    self.errors.append(error)
        return publishers

    def poll(self):
        """The first key's publisher object of one fresh document, which
        has every key."""
        publishers = self.publishers()
        for key in self.keys:
            check(key in publishers, "no publisher %r in %r" % (key, sorted(publishers)))
        return publishers[self.keys[0]]

    def samples(self, seconds):
        """One publisher object a second for `seconds` seconds."""
        taken = []
        for _ in range(seconds):
            taken.append(self.poll())
            time.sleep(1.0)
        return taken


def bridge_bytes(bridge):
    """The bytes the bridge has forwarded to the receiver, asked for now."""
    since = len(bridge.lines())
    bridge.send("stats\n")
    line = bridge.wait_for_line(r"^bridge: sent=\d+ received=\d+ dropped=\d+ bytes=\d+$", 5, since=since)
    m = re.match(r"^bridge: sent=\d+ received=\d+ dropped=(\d+) bytes=(\d+)$", line)
    return time.monotonic(), int(m.group(2)), int(m.group(1))


def run(args):
    work = args.work_dir
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    children = []
    figures = []
    try:
        chain = three_link_chain.start(args, work, children)
        bridge, caller = chain.bridge, chain.caller
        page = Page(chain.page_port)
        # The publisher appears once the caller's handshake is through.
        wait_until("the stream on the page", lambda: _publishing(page), 20, interval=0.5)
        time.sleep(3.0)  # past the encoder's start

        # Bit rate: the page's figures beside the bridge's byte count.
        start_time, start_bytes, _ = bridge_bytes(bridge)
        steady = page.samples(6)
        end_time, end_bytes, dropped_before = bridge_bytes(bridge)
        sent_kbps = (end_bytes - start_bytes) * 8 / 1000 / (end_time - start_time)
        page_kbps = statistics.median(s["bitrate"] for s in steady)
        recv_rate_kbps = statistics.median(s["mbpsRecvRate"] for s in steady) * 1000
        figures.append("bridge forwarded %.0f kbit/s; page bitrate %s kbit/s (median), mbpsRecvRate %.0f kbit/s"
                       % (sent_kbps, page_kbps, recv_rate_kbps))
        errors = []
        if abs(page_kbps - sent_kbps) > BITRATE_TOLERANCE * sent_kbps:
            errors.append("bitrate %s kbit/s is not within 10 %% of the %.0f kbit/s sent" % (page_kbps, sent_kbps))
        if abs(recv_rate_kbps - sent_kbps) > BITRATE_TOLERANCE * sent_kbps:
            errors.append("mbpsRecvRate %.3f is not within 10 %% of the %.0f kbit/s sent"
                          % (recv_rate_kbps / 1000, sent_kbps))
        uptimes = [s["uptime"] for s in steady]
        if not all(b >= a for a, b in zip(uptimes, uptimes[1:])) or uptimes[-1] <= uptimes[0]:
            errors.append("uptime does not grow: %r" % uptimes)
        if any(len(s["links"]) != len(LINKS) for s in steady):
            errors.append("links does not list the %d links: %r" % (len(LINKS), steady[-1]["links"]))

        # RTT: the listener's answers reach the caller 150 ms late.
        rtt_before = statistics.median(s["rtt"] for s in steady)
        bridge.send("delay %d\n" % RETURN_DELAY_MS)
        time.sleep(3.0)
        delayed = page.samples(3)
        rtt_delayed = statistics.median(s["rtt"] for s in delayed)
        bridge.send("delay 0\n")
        figures.append("rtt %.1f ms, %.1f ms with the return path %d ms late"
                       % (rtt_before, rtt_delayed, RETURN_DELAY_MS))
        if rtt_delayed < rtt_before + 0.7 * RETURN_DELAY_MS:
            errors.append("rtt went from %.1f ms to %.1f ms only, with %d ms more on the way back"
                          % (rtt_before, rtt_delayed, RETURN_DELAY_MS))

        # Loss: one datagram in 40 lost on the way in; the listener NAKs it.
        time.sleep(2.0)
        clean = page.poll()
        bridge.send("drop %d\n" % LOSS_EVERY)
        time.sleep(3.0)
        lossy = page.samples(2)[-1]
        bridge.send("drop 0\n")
        _, _, dropped_after = bridge_bytes(bridge)
        figures.append("bridge lost %d datagrams; pktRcvLoss %d -> %d, bytesRcvLoss %d -> %d"
                       % (dropped_after - dropped_before, clean["pktRcvLoss"], lossy["pktRcvLoss"],
                          clean["bytesRcvLoss"], lossy["bytesRcvLoss"]))
        check(dropped_after - dropped_before > 20, "the bridge lost only %d datagrams"
              % (dropped_after - dropped_before))
        if lossy["pktRcvLoss"] <= clean["pktRcvLoss"]:
            errors.append("pktRcvLoss did not grow with loss on the way in")
        if lossy["bytesRcvLoss"] <= clean["bytesRcvLoss"]:
            errors.append("bytesRcvLoss did not grow with loss on the way in")

        errors = page.errors + errors
        check(caller.alive(), "the SRT caller ended early; see caller.log")
        for figure in figures:
            print("e2e: " + figure)
        print("e2e: %d polls; logs in %s" % (page.polls, work))
        for error in errors:
            print("FAIL: " + error)
        if errors:
            return 1
        print("e2e: passed")
        return 0
    finally:
        for child in reversed(children):
            child.close()


CAMERA = "cam2"
DOCK_KEY = "live"
PHONE_LINKS = {DOCK_KEY: ["127.0.0.2", "127.0.0.3", "127.0.0.4"], CAMERA: ["127.0.0.5", "127.0.0.6"]}
PHONE_RATES = {DOCK_KEY: "1800k", CAMERA: "700k"}


def phone(work, args, key, listen_port):
    """A bridge with links of its own and an ffmpeg caller behind it; the
    camera's caller names its stream id, the other none."""
    bridge_port = free_udp_ports(1)[0]
    links = PHONE_LINKS[key]
    bridge = Child("bridge-" + key, [args.bridge, "--srt-port", str(bridge_port), "--receiver",
                                     "127.0.0.1:%d" % listen_port, "--links", ",".join(links)], work)
    bridge.wait_for_line(r"^bridge: all %d links registered$" % len(links), 10)
    target = "srt://127.0.0.1:%d?mode=caller&latency=%d&pkt_size=1316" % (bridge_port, LATENCY_US)
    if key == CAMERA:
        target += "&streamid=" + CAMERA
    rate = PHONE_RATES[key]
    caller = Child("caller-" + key, [
        "ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "warning", "-re",
        "-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25", "-t", "120",
        "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "25",
        "-b:v", rate, "-maxrate", rate, "-bufsize", rate, "-f", "mpegts", target], work)
    return [caller, bridge]


def run_cameras(args):
    work = args.work_dir
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    listen_port, srt_port, cam_port = free_udp_ports(3)
    page_port = free_tcp_port()
    children = []
    errors = []
    try:
        children.append(three_link_chain.srt_listener(work, "listener-own", srt_port))
        children.append(three_link_chain.srt_listener(work, "listener-" + CAMERA, cam_port))
        receiver = Child("receiver", [args.receiver, "--listen-port", str(listen_port), "--srt-port", str(srt_port),
                                      "--stats-port", str(page_port), "--stream-id", DOCK_KEY,
                                      "--camera", "%s=%d" % (CAMERA, cam_port)], work)
        children.append(receiver)
        receiver.wait_for_line(r"^START \|", 10)
        page = Page(page_port, keys=(DOCK_KEY,))

        children += phone(work, args, DOCK_KEY, listen_port)
        wait_until("phone 1 on the page", lambda: _publishing(page), 20, interval=0.5)
        # The camera's stream is not there yet: no publisher for it.
        check(CAMERA not in page.publishers(), "a publisher for %s before its phone dialed" % CAMERA)

        second = phone(work, args, CAMERA, listen_port)
        children += second
        page.keys = (DOCK_KEY, CAMERA)
        wait_until("phone 2 on the page", lambda: _publishing(page), 20, interval=0.5)
        time.sleep(3.0)  # past the encoders' start
        samples = []
        for _ in range(5):
            samples.append(page.publishers())
            time.sleep(1.0)
        for key in (DOCK_KEY, CAMERA):
            if any(key not in s for s in samples):
                errors.append("%s missing in a poll: %r" % (key, [sorted(s) for s in samples]))
                continue
            links = [len(s[key]["links"]) for s in samples]
            kbps = statistics.median(s[key]["bitrate"] for s in samples)
            print("e2e: %s: %d links, bitrate %s kbit/s (median), group %s"
                  % (key, links[-1], kbps, samples[-1][key]["group"]))
            if any(n != len(PHONE_LINKS[key]) for n in links):
                errors.append("%s lists %r links, not its phone's %d" % (key, links, len(PHONE_LINKS[key])))
            if kbps < 300:
                errors.append("%s's bitrate is %s kbit/s" % (key, kbps))
        if not errors:
            groups = {samples[-1][key]["group"] for key in (DOCK_KEY, CAMERA)}
            if len(groups) != 2:
                errors.append("both keys name one group: %r" % groups)
            own, cam = (statistics.median(s[key]["bitrate"] for s in samples) for key in (DOCK_KEY, CAMERA))
            if own <= cam * 1.5:
                errors.append("phone 1 (%s) and phone 2 (%s kbit/s) are not told apart by their rates"
                              % (own, cam))

        # Phone 2 hangs up: its publisher goes, phone 1's stays.
        for child in second:
            child.close()
        gone = time.monotonic()
        page.keys = (DOCK_KEY,)
        wait_until("cam2 gone from the page", lambda: CAMERA not in page.publishers(), 20, interval=0.5)
        print("e2e: %s gone from the page %.1f s after its phone hung up" % (CAMERA, time.monotonic() - gone))
        page.poll()

        errors = page.errors + errors
        print("e2e: %d polls; logs in %s" % (page.polls, work))
        for error in errors:
            print("FAIL: " + error)
        if errors:
            return 1
        print("e2e: passed")
        return 0
    finally:
        for child in reversed(children):
            child.close()


def _publishing(page):
    try:
        page.poll()
        return True
    except Failure:
        return False


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bridge", required=True)
    parser.add_argument("--receiver", required=True)
    parser.add_argument("--work-dir", required=True)
    parser.add_argument("--cameras", action="store_true")
    args = parser.parse_args()
    for tool in ("ffmpeg", "curl"):
        if shutil.which(tool) is None:
            print("skipped: %s is not installed" % tool)
            return SKIP
    try:
        return run_cameras(args) if args.cameras else run(args)
    except AssertionError as error:
        print("FAIL: %s" % error)
        return 1


if __name__ == "__main__":
    sys.exit(main())
