"""The sending side of the OBS drivers: tavirel-srtla-bridge with its links
towards the plug-in, and ffmpeg's testsrc2 as the SRT caller behind it.
Both write to a log file the driver opened; the bridge takes commands
("stats", "restart", "dark", "light", "stall MS", ...) on its standard input."""

import subprocess

from obs_session import check, spawn, wait_until
from loopback import free_udp_ports

LINKS = ["127.0.0.2", "127.0.0.3", "127.0.0.4"]
# testsrc2's six vertical bars, left to right.
BARS = [(255, 0, 0), (0, 255, 0), (255, 255, 0), (0, 0, 255), (255, 0, 255), (0, 255, 255)]


def start_bridge(program, receiver_port, log, links=LINKS, srt_port=None, wait=True, name="the bridge"):
    """The bridge towards the receiver on UDP receiver_port; returns (the
    process, its SRT port). wait: until all its links are registered."""
    if srt_port is None:
        srt_port, = free_udp_ports(1)
    bridge = spawn([program, "--srt-port", str(srt_port), "--receiver", "127.0.0.1:%d" % receiver_port,
                    "--links", ",".join(links)],
                   stdin=subprocess.PIPE, stdout=log, stderr=subprocess.STDOUT)
    if wait:
        wait_until("%s's links registered" % name, lambda: bridge_registered(bridge, log, links, name), 15,
                   interval=0.02)
    return bridge, srt_port


def bridge_registered(bridge, log, links=LINKS, name="the bridge"):
    """Whether the bridge logged all its links registered; fails once it ended."""
    check(bridge.poll() is None, "%s ended with %s" % (name, bridge.returncode))
    log.flush()
    with open(log.name, encoding="utf-8", errors="replace") as f:
        return "bridge: all %d links registered" % len(links) in f.read()


def bridge_command(bridge, line):
    bridge.stdin.write(line.encode() + b"\n")
    bridge.stdin.flush()


def start_ffmpeg(target, log, query="", rate_options=("-b:v", "2M"), seconds=120, video_filter=()):
    """testsrc2 with a sine tone as an SRT caller of target (host:port);
    query: more URL options, each starting with "&"."""
    return spawn(
        ["ffmpeg", "-loglevel", "warning", "-nostdin", "-re",
         "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=30",
         "-f", "lavfi", "-i", "sine=frequency=440", *video_filter,
         "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "30", *rate_options,
         "-c:a", "aac", "-t", str(seconds), "-f", "mpegts",
         "srt://%s?mode=caller&latency=2000000&pkt_size=1316%s" % (target, query)],
        stdout=log, stderr=subprocess.STDOUT)
