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
from loopback import free_tcp_port, free_udp_ports, udp_ports_bound  # noqa: E402

SKIP = 77
LINKS = ["127.0.0.2", "127.0.0.3", "127.0.0.4"]
FEED_KEY = "cam1"
CALLER_STREAM_ID = "phone"
# Constant bit rate: the transport stream is padded to this many bit/s.
MUX_RATE = 3000000
LATENCY_US = 300000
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

    def __init__(self, port):
        self.url = "http://127.0.0.1:%d/stats" % port
        self.errors = []
        self.polls = 0

    def poll(self):
        """The feed key's publisher object of one fresh document."""
        out = subprocess.run(["curl", "-sS", "--fail", "--max-time", "3", self.url], capture_output=True,
                             text=True, timeout=10)
        check(out.returncode == 0, "curl failed (%d): %s" % (out.returncode, out.stderr.strip()))
        document = json.loads(out.stdout)
        self.polls += 1
        check(document.get("status") == "ok", "the page's status is %r" % document.get("status"))
        publishers = document.get("publishers", {})
        check(FEED_KEY in publishers, "no publisher %r in %r" % (FEED_KEY, sorted(publishers)))
        check(CALLER_STREAM_ID in publishers,
              "no publisher under the caller's stream id %r in %r" % (CALLER_STREAM_ID, sorted(publishers)))
        for key in (FEED_KEY, CALLER_STREAM_ID):
            for error in type_errors(key, publishers[key]):
                if error not in self.errors:
                    self.errors.append(error)
        return publishers[FEED_KEY]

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
    listen_port, srt_port, bridge_port = free_udp_ports(3)
    page_port = free_tcp_port()
    children = []
    figures = []
    try:
        listener = Child("listener", [
            "ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "info", "-y",
            "-i", "srt://127.0.0.1:%d?mode=listener&latency=%d&listen_timeout=60000000" % (srt_port, LATENCY_US),
            "-c", "copy", "-f", "mpegts", os.devnull], work)
        children.append(listener)
        wait_until("the SRT listener", lambda: srt_port in udp_ports_bound() or listener.proc.poll() is not None, 10,
                   interval=0.05)
        check(listener.proc.poll() is None, "the SRT listener ended at once; see listener.log")

        receiver = Child("receiver", [args.receiver, "--listen-port", str(listen_port), "--srt-port", str(srt_port),
                                      "--stats-port", str(page_port), "--stream-id", FEED_KEY], work)
        children.append(receiver)
        receiver.wait_for_line(r"^START \|", 10)

        bridge = Child("bridge", [args.bridge, "--srt-port", str(bridge_port),
                                  "--receiver", "127.0.0.1:%d" % listen_port, "--links", ",".join(LINKS)],
                       work, stdin=subprocess.PIPE)
        children.append(bridge)
        bridge.wait_for_line(r"^bridge: all 3 links registered$", 10)

        caller = Child("caller", [
            "ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "warning", "-re",
            "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=30", "-t", "120",
            "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "30",
            "-b:v", "1800k", "-maxrate", "1800k", "-bufsize", "600k",
            "-f", "mpegts", "-muxrate", str(MUX_RATE),
            "srt://127.0.0.1:%d?mode=caller&latency=%d&pkt_size=1316&streamid=%s"
            % (bridge_port, LATENCY_US, CALLER_STREAM_ID)], work)
        children.append(caller)

        page = Page(page_port)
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
    args = parser.parse_args()
    for tool in ("ffmpeg", "curl"):
        if shutil.which(tool) is None:
            print("skipped: %s is not installed" % tool)
            return SKIP
    try:
        return run(args)
    except AssertionError as error:
        print("FAIL: %s" % error)
        return 1


if __name__ == "__main__":
    sys.exit(main())
