#!/usr/bin/env python3
"""The receiver's Windows build with real SRT on both sides, the listener
away while the caller dials:

ffmpeg (SRT caller) -> tavirel-srtla-bridge -> tavirel-srtla-receiver.exe
-> srt-live-transmit (SRT listener), whose port is closed at first.

The caller's requests meet the closed port, which ends the group's socket
under wine until the receiver renews it. The listener then opens; its
stream must come through within a few seconds, and the listener must have
seen the group from one port all along: it bakes its handshake cookie from
the caller's address and port and drops a reply that comes from another.
What reaches the listener's port is watched on the loopback device itself.
"""

import argparse
import os
import re
import shlex
import shutil
import socket
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from driver import Child, wait_until  # noqa: E402
from loopback import free_udp_ports, udp_ports_bound  # noqa: E402

LINKS = ["127.0.0.2", "127.0.0.3"]
SECONDS = 5
FPS = 30
LATENCY_MS = 200
# The caller dials into the closed port for this long first...
ABSENT_S = 2.0
# ...and the stream must be through this soon after the listener opened:
# a request every 250 ms, one round trip of the handshake, the latency.
FIRST_DATA_WITHIN_S = 5.0
# Long enough for the caller to outlast the listener's absence.
CONNECT_TIMEOUT_MS = 20000
ETH_P_IP = 0x0800
PACKET_OUTGOING = 4


class PortWatch:
    """The source ports of the UDP datagrams to 127.0.0.1:port, as they
    cross the loopback device, whether a socket takes them or not."""

    def __init__(self, port):
        self.port = port
        self.sources = {}
        self.lock = threading.Lock()
        self.sock = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(ETH_P_IP))
        self.sock.bind(("lo", 0))
        self.sock.settimeout(0.1)
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while self.running:
            try:
                packet, address = self.sock.recvfrom(65536)
            except socket.timeout:
                continue
            except OSError:
                break
            # Loopback shows each packet leaving and arriving: count it once.
            if address[2] == PACKET_OUTGOING or len(packet) < 20 or packet[9] != socket.IPPROTO_UDP:
                continue
            header = (packet[0] & 0x0F) * 4
            if len(packet) < header + 8 or packet[16:20] != socket.inet_aton("127.0.0.1"):
                continue
            source, destination = struct.unpack(">HH", packet[header:header + 4])
            if destination == self.port:
                with self.lock:
                    self.sources[source] = self.sources.get(source, 0) + 1

    def ports(self):
        with self.lock:
            return dict(self.sources)

    def close(self):
        self.running = False
        self.thread.join(2)
        self.sock.close()


class StreamOut:
    """The listener's stream on its stdout, kept, with the time of its first byte."""

    def __init__(self, proc, path):
        self.first_at = None
        self.bytes = 0
        self.thread = threading.Thread(target=self._run, args=(proc.stdout, path), daemon=True)
        self.thread.start()

    def _run(self, pipe, path):
        with open(path, "wb") as out:
            for chunk in iter(lambda: pipe.read1(65536), b""):
                if self.first_at is None:
                    self.first_at = time.monotonic()
                self.bytes += len(chunk)
                out.write(chunk)


def video_frames(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-count_packets", "-select_streams", "v:0", "-show_entries",
                          "stream=codec_name,nb_read_packets", "-of", "csv=p=0", path],
                         capture_output=True, text=True, timeout=30)
    # A line for the stream, and one more for the program that holds it.
    fields = (out.stdout.split() or [""])[0].split(",")
    if out.returncode != 0 or len(fields) != 2 or fields[0] != "h264":
        return 0
    return int(fields[1])


def run(args):
    work = args.work_dir
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    listen_port, srt_port, bridge_port = free_udp_ports(3)
    errors = []
    children = []
    watch = None
    listener = None
    try:
        watch = PortWatch(srt_port)
        receiver = Child("receiver", shlex.split(args.receiver_prefix) + [
            args.receiver, "--listen-port", str(listen_port), "--srt-port", str(srt_port)], work)
        children.append(receiver)
        receiver.wait_for_line(r"^START \|", args.start_seconds)
        bridge = Child("bridge", [args.bridge, "--srt-port", str(bridge_port),
                                  "--receiver", "127.0.0.1:%d" % listen_port, "--links", ",".join(LINKS)], work)
        children.append(bridge)
        bridge.wait_for_line(r"^bridge: all %d links registered$" % len(LINKS), 10)

        caller = Child("caller", [
            "ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "warning", "-re",
            "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=%d" % FPS, "-t", str(SECONDS),
            "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", str(FPS), "-b:v", "2M",
            "-f", "mpegts", "srt://127.0.0.1:%d?mode=caller&latency=%d&connect_timeout=%d&pkt_size=1316"
            % (bridge_port, LATENCY_MS * 1000, CONNECT_TIMEOUT_MS)], work)
        children.append(caller)
        # The caller's requests reach the closed port through the receiver.
        wait_until("the caller's requests at the closed port", lambda: sum(watch.ports().values()) >= 2, 10,
                   interval=0.05)
        time.sleep(ABSENT_S)
        if not caller.alive():
            raise AssertionError("the caller gave up while the listener was away; see caller.log")
        before = sorted(watch.ports())

        with open(os.path.join(work, "listener.log"), "wb") as listener_log:
            listener = subprocess.Popen([
                "srt-live-transmit", "-loglevel:note",
                "srt://127.0.0.1:%d?mode=listener&latency=%d" % (srt_port, LATENCY_MS), "file://con"],
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=listener_log)
        wait_until("the SRT listener", lambda: srt_port in udp_ports_bound() or listener.poll() is not None, 10,
                   interval=0.01)
        back_at = time.monotonic()
        stream = StreamOut(listener, os.path.join(work, "out.ts"))
        caller_rc = caller.wait(SECONDS + CONNECT_TIMEOUT_MS / 1000 + 20)
        # What the listener still holds of its latency, played out.
        time.sleep(LATENCY_MS / 1000 + 0.5)
        listener.terminate()
        listener.wait(10)
        stream.thread.join(5)
        watch.close()
        ports = watch.ports()
        watch = None

        with open(os.path.join(work, "listener.log"), encoding="utf-8", errors="replace") as f:
            listener_lines = f.read().splitlines()
        # "... connection on listener @2 (127.0.0.1:26804) from peer @3 (127.0.0.1:54385)"
        accepted = [int(m.group(1)) for m in (re.search(r" connection on listener .* from peer @\d+ \([\d.]+:(\d+)\)",
                                                        line) for line in listener_lines) if m]
        frames = video_frames(os.path.join(work, "out.ts"))
        took = stream.first_at - back_at if stream.first_at is not None else None
        print("srt listener return: the group reached the listener's port from %s (%s before it opened); "
              "accepted from %s" % (sorted(ports), before, accepted))
        print("srt listener return: the stream's first bytes out of the listener %s after it opened "
              "(latency %d ms); %d bytes, %d video frames"
              % ("%.0f ms" % (took * 1000) if took is not None else "never", LATENCY_MS, stream.bytes, frames))
        if caller_rc != 0:
            errors.append("the caller exited with %s; see caller.log" % caller_rc)
        if len(ports) != 1:
            errors.append("the listener's port saw the group from %d ports, not one" % len(ports))
        if accepted != sorted(ports)[:1]:
            errors.append("the listener accepted callers from ports %s" % accepted)
        if took is None or took > FIRST_DATA_WITHIN_S:
            errors.append("the stream did not come through within %.0f s of the listener's return"
                          % FIRST_DATA_WITHIN_S)
        # Frames still in the caller's encoder as it hung up may be missing.
        if frames < (SECONDS - 1) * FPS:
            errors.append("the listener got %d video frames of %d" % (frames, SECONDS * FPS))
        receiver_rc = receiver.stop(timeout=args.start_seconds)
        if receiver_rc != 0:
            errors.append("the receiver exited with %s" % receiver_rc)
    finally:
        if watch:
            watch.close()
        if listener and listener.poll() is None:
            listener.kill()
            listener.wait()
        for child in reversed(children):
            child.close()
    for error in errors:
        print("FAIL: " + error)
    if errors:
        print("logs in " + work)
        return 1
    print("srt listener return: passed")
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bridge", required=True)
    parser.add_argument("--receiver", required=True)
    # scripts/windows-under-wine, and how long the receiver may take to start and to stop under it.
    parser.add_argument("--receiver-prefix", default="")
    parser.add_argument("--start-seconds", type=float, default=60)
    parser.add_argument("--work-dir", required=True)
    args = parser.parse_args()
    try:
        return run(args)
    except AssertionError as error:
        print("FAIL: %s" % error)
        return 1


if __name__ == "__main__":
    sys.exit(main())
