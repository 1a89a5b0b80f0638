#!/usr/bin/env python3
"""A live stream through the whole chain, every part real:

ffmpeg (SRT caller) -> tavirel-srtla-bridge (3 links) -> tavirel-srtla-receiver
-> ffmpeg (SRT listener, writing MPEG-TS) -> ffprobe.

The links are IPv4 by default; --links may name IPv6 ones (::1, several
times for several links), and the bridge then reaches the receiver over
each link's own family.

SRT only gets the stream across if both directions work: the caller's data
spread over the links and merged again, and the listener's handshake answers
and ACKs carried back to the caller.

The caller plays a test pattern encoded beforehand, in real time, from a pipe
that stays open for a while after the last byte. A caller that hangs up at
once sends SRT's shutdown while the listener still holds its latency's worth
of stream, and the listener throws that away: the file would lack its last
two seconds whatever the links did.
"""

import argparse
import json
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from driver import Child, wait_until  # noqa: E402
from loopback import free_udp_ports, udp_ports_bound  # noqa: E402

SKIP = 77
LINKS = ["127.0.0.2", "127.0.0.3", "127.0.0.4"]
SECONDS = 8
FPS = 30
MISSING_FRAMES_ALLOWED = 6
DURATION_TOLERANCE = 1.5
# 2 s of SRT latency, in microseconds as ffmpeg counts it.
LATENCY_US = 2000000
# Time for the listener to play out its latency buffer before the caller ends.
HOLD_SECONDS = LATENCY_US / 1e6 + 1.5


def encode(path, log_path):
    """The test pattern as a phone would send it: x264 ultrafast, 2 Mbit/s, AAC."""
    with open(log_path, "w", encoding="utf-8") as log:
        rc = subprocess.run([
            "ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "warning", "-y",
            "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=%d" % FPS, "-f", "lavfi", "-i", "sine=frequency=440",
            "-t", str(SECONDS), "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", str(FPS),
            "-b:v", "2M", "-c:a", "aac", "-f", "mpegts", path], stdout=log, stderr=subprocess.STDOUT,
            timeout=120).returncode
    if rc != 0:
        raise AssertionError("encoding the test pattern failed; see encode.log")


def feed(caller, path):
    """Writes the stream into the caller's stdin, then holds the pipe open."""
    try:
        with open(path, "rb") as f:
            while True:
                chunk = f.read(65536)
                if not chunk:
                    break
                caller.send(chunk)
        time.sleep(HOLD_SECONDS)
        caller.proc.stdin.close()
    except (BrokenPipeError, ValueError, OSError):
        pass  # the caller ended early; the test reports its exit code


def probe(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-count_packets", "-show_entries",
                          "format=duration:stream=codec_type,codec_name,nb_read_packets", "-of", "json", path],
                         capture_output=True, text=True, timeout=30)
    if out.returncode != 0:
        raise AssertionError("ffprobe failed on %s: %s" % (path, out.stderr.strip()))
    return json.loads(out.stdout)


def host_text(address):
    """An address as the tools write it before ":port"."""
    return "[%s]" % address if ":" in address else address


def ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as probe:
            probe.bind(("::1", 0))
        return True
    except OSError:
        return False


def link_counts(lines):
    """Per-link counters from the bridge's last summary."""
    counts = {}
    pattern = re.compile(r"^bridge: link (\d+) (\S+) \S+ sent=(\d+) received=(\d+) acks=(\d+)")
    for line in lines:
        m = pattern.match(line)
        if m:
            counts[int(m.group(1))] = {"endpoint": m.group(2), "sent": int(m.group(3)),
                                       "received": int(m.group(4)), "acks": int(m.group(5))}
    return counts


def run(args):
    work = args.work_dir
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    out_ts = os.path.join(work, "out.ts")
    source_ts = os.path.join(work, "source.ts")
    encode(source_ts, os.path.join(work, "encode.log"))
    listen_port, srt_port, bridge_port = free_udp_ports(3)
    started = time.monotonic()
    children = []
    try:
        listener = Child("listener", [
            "ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "info", "-y",
            "-i", "srt://127.0.0.1:%d?mode=listener&latency=%d&listen_timeout=60000000" % (srt_port, LATENCY_US),
            "-c", "copy", "-f", "mpegts", out_ts], work)
        children.append(listener)
        wait_until("the SRT listener", lambda: srt_port in udp_ports_bound() or listener.proc.poll() is not None, 10,
                   interval=0.05)
        if listener.proc.poll() is not None:
            raise AssertionError("the SRT listener ended at once; see listener.log")

        receiver = Child("receiver", shlex.split(args.receiver_prefix) + [
            args.receiver, "--listen-port", str(listen_port), "--srt-port", str(srt_port), "--stats"], work)
        children.append(receiver)
        receiver.wait_for_line(r"^START \|", args.start_seconds)

        links = args.links
        receivers = []
        if any(":" not in address for address in links):
            receivers += ["--receiver", "127.0.0.1:%d" % listen_port]
        if any(":" in address for address in links):
            receivers += ["--receiver", "[::1]:%d" % listen_port]
        bridge = Child("bridge", [args.bridge, "--srt-port", str(bridge_port)] + receivers
                       + ["--links", ",".join(links)], work, stdin=subprocess.PIPE)
        children.append(bridge)
        bridge.wait_for_line(r"^bridge: all %d links registered$" % len(links), 10)

        caller = Child("caller", [
            "ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "info", "-re", "-f", "mpegts", "-i", "pipe:0",
            "-c", "copy", "-f", "mpegts",
            "srt://127.0.0.1:%d?mode=caller&latency=%d&pkt_size=1316" % (bridge_port, LATENCY_US)],
            work, stdin=subprocess.PIPE)
        children.append(caller)
        feeder = threading.Thread(target=feed, args=(caller, source_ts), daemon=True)
        feeder.start()
        caller_rc = caller.wait(SECONDS + HOLD_SECONDS + 40)
        if caller_rc is None:
            raise AssertionError("the SRT caller did not finish; see caller.log")
        if caller_rc != 0:
            raise AssertionError("the SRT caller failed with %d; see caller.log" % caller_rc)

        # The caller's shutdown ends the listener; its peer timeout would too.
        if listener.wait(20) is None:
            listener.stop(signal.SIGINT, 10)
        listener_rc = listener.proc.returncode

        # The stdin command first, then the summary SIGTERM prints.
        bridge.send("stats\n")
        bridge.wait_for_line(r"^bridge: link %d \S+ \S+ sent=" % (len(links) - 1), 5)
        bridge_rc = bridge.stop()
        receiver_rc = receiver.stop(timeout=args.start_seconds)
        elapsed = time.monotonic() - started

        bridge_lines = bridge.lines()
        receiver_lines = receiver.lines()
        errors = []
        if bridge_rc != 0:
            errors.append("the bridge exited with %s on SIGTERM" % bridge_rc)
        if receiver_rc != 0:
            errors.append("the receiver exited with %s on SIGTERM" % receiver_rc)
        if listener_rc != 0:
            errors.append("the SRT listener exited with %s; see listener.log" % listener_rc)

        # The log is UTF-8 through and through, arrows included, whatever
        # the system's own code page.
        with open(receiver.path, "rb") as f:
            try:
                f.read().decode("utf-8")
            except UnicodeDecodeError as error:
                errors.append("receiver.log is not UTF-8: %s" % error)
        if not any(re.match(r"^START \| SRTLA UDP %d → SRT " % listen_port, line) for line in receiver_lines):
            errors.append("receiver printed no START line with its arrow")
        # The listener was there throughout: no read of its socket failed.
        socket_errors = [line for line in receiver_lines if re.match(r"^SRT \| Gruppe \S+: ", line)]
        if socket_errors:
            errors.append("receiver logged %d errors of the listener's socket, e.g. %r"
                          % (len(socket_errors), socket_errors[0]))
        groups = [line for line in receiver_lines if "REG1 | Neue Gruppe" in line]
        paths = [line for line in receiver_lines if "REG3 | Weg" in line]
        if len(groups) != 1:
            errors.append("receiver registered %d groups, expected 1: %r" % (len(groups), groups))
        if len(paths) != len(links):
            errors.append("receiver registered %d links, expected %d: %r" % (len(paths), len(links), paths))
        # Each link must be one the receiver registered, named as the log
        # names its family.
        for line in paths:
            if not any(" %s:" % host_text(address) in line for address in links):
                errors.append("receiver registered an unexpected link: " + line)

        totals = [line for line in bridge_lines if line.startswith("bridge: sent=")]
        if len(totals) < 2:
            errors.append("the bridge printed no summary on SIGTERM")
        if not totals:
            sent = received = 0
        else:
            m = re.match(r"bridge: sent=(\d+) received=(\d+) dropped=(\d+)", totals[-1])
            sent, received = int(m.group(1)), int(m.group(2))
        counts = link_counts(bridge_lines)
        if sorted(counts) != list(range(len(links))):
            errors.append("bridge summary lacks per-link lines: %r" % counts)
        for link, c in sorted(counts.items()):
            if c["sent"] == 0:
                errors.append("link %d carried no data" % link)
            if c["acks"] == 0:
                errors.append("link %d got no SRTLA ACKs" % link)
        if received == 0:
            errors.append("nothing came back to the caller")
        # About 2 Mbit/s for 8 s in 1316-byte datagrams: well over 1000.
        if sent < 1000:
            errors.append("only %d datagrams went to the receiver" % sent)

        stats = [line for line in receiver_lines if line.startswith("groups=")]
        receiver_packets = int(re.search(r"packets=(\d+)", stats[-1]).group(1)) if stats else 0
        if receiver_packets < sent:
            errors.append("receiver counted %d datagrams, fewer than the %d the bridge sent"
                          % (receiver_packets, sent))

        duration = None
        frames = 0
        if not os.path.exists(out_ts) or os.path.getsize(out_ts) == 0:
            errors.append("the listener wrote no MPEG-TS")
        else:
            info = probe(out_ts)
            duration = float(info.get("format", {}).get("duration", 0.0))
            video = [s for s in info.get("streams", []) if s.get("codec_type") == "video"]
            if not video or video[0].get("codec_name") != "h264":
                errors.append("no h264 video stream in out.ts: %r" % info.get("streams"))
            frames = int(video[0].get("nb_read_packets", 0)) if video else 0
            # SRT retransmits what a link loses. Only the caller's last frame or
            # two may be missing: its muxer flushes them as it hangs up, so
            # they are still in the listener's latency buffer at the shutdown.
            if frames < SECONDS * FPS - MISSING_FRAMES_ALLOWED:
                errors.append("out.ts holds %d video frames of %d" % (frames, SECONDS * FPS))
            if abs(duration - SECONDS) > DURATION_TOLERANCE:
                errors.append("out.ts lasts %.2f s, expected %d s +- %.1f" % (duration, SECONDS, DURATION_TOLERANCE))

        for line in paths:
            print("e2e: receiver: " + line)
        print("e2e: bridge sent %d datagrams to the receiver and %d back to the caller" % (sent, received))
        for link, c in sorted(counts.items()):
            print("e2e:   link %d %s sent=%d received=%d acks=%d"
                  % (link, c["endpoint"], c["sent"], c["received"], c["acks"]))
        print("e2e: receiver counted %d datagrams in all" % receiver_packets)
        if duration is not None:
            print("e2e: out.ts %d bytes, %.2f s, %d video frames of %d"
                  % (os.path.getsize(out_ts), duration, frames, SECONDS * FPS))
        print("e2e: took %.1f s; logs in %s" % (elapsed, work))
        if errors:
            for error in errors:
                print("FAIL: " + error)
            return 1
        print("e2e: passed")
        return 0
    finally:
        for child in reversed(children):
            child.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bridge", required=True)
    parser.add_argument("--receiver", required=True)
    # A command the receiver runs under (scripts/windows-under-wine for its
    # Windows build), and how long it may take to start and to stop.
    parser.add_argument("--receiver-prefix", default="")
    parser.add_argument("--start-seconds", type=float, default=10)
    parser.add_argument("--work-dir", required=True)
    parser.add_argument("--links", default=",".join(LINKS), help="the bridge's local addresses, comma-separated")
    args = parser.parse_args()
    args.links = args.links.split(",")
    if any(":" in address for address in args.links) and not ipv6_loopback():
        print("skipped: no ::1 here")
        return SKIP
    for tool in ("ffmpeg", "ffprobe"):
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
