"""A real stream over three links for the end-to-end tests:

ffmpeg (SRT caller, 1.8 Mbit/s of testsrc2 in a 3 Mbit/s mux, stream id
"phone") -> tavirel-srtla-bridge (links from 127.0.0.2, .3 and .4) ->
tavirel-srtla-receiver --stats-port P --stream-id cam1 -> ffmpeg (SRT
listener).
"""

import os
import subprocess
import sys
from types import SimpleNamespace

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from driver import Child, check, wait_until  # noqa: E402
from loopback import free_tcp_port, free_udp_ports, udp_ports_bound  # noqa: E402

LINKS = ["127.0.0.2", "127.0.0.3", "127.0.0.4"]
FEED_KEY = "cam1"
CALLER_STREAM_ID = "phone"
MUX_RATE = 3000000
LATENCY_US = 300000


def srt_listener(work, name, port):
    """ffmpeg as an SRT listener on 127.0.0.1:port, once it listens."""
    listener = Child(name, [
        "ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "info", "-y",
        "-i", "srt://127.0.0.1:%d?mode=listener&latency=%d&listen_timeout=60000000" % (port, LATENCY_US),
        "-c", "copy", "-f", "mpegts", os.devnull], work)
    wait_until("the SRT listener on %d" % port, lambda: port in udp_ports_bound() or not listener.alive(), 10,
               interval=0.05)
    check(listener.alive(), "the SRT listener %s ended at once; see its log" % name)
    return listener


def start(args, work, children):
    """Starts the chain on free ports (args.receiver, args.bridge), each
    program appended to children as it starts, for the caller to close.
    Returns the programs (listener, receiver, bridge, caller) and the ports
    (listen_port, srt_port, bridge_port, page_port)."""
    chain = SimpleNamespace()
    chain.listen_port, chain.srt_port, chain.bridge_port = free_udp_ports(3)
    chain.page_port = free_tcp_port()
    chain.listener = srt_listener(work, "listener", chain.srt_port)
    children.append(chain.listener)

    chain.receiver = Child("receiver", [args.receiver, "--listen-port", str(chain.listen_port),
                                        "--srt-port", str(chain.srt_port), "--stats-port", str(chain.page_port),
                                        "--stream-id", FEED_KEY], work)
    children.append(chain.receiver)
    chain.receiver.wait_for_line(r"^START \|", 10)

    chain.bridge = Child("bridge", [args.bridge, "--srt-port", str(chain.bridge_port),
                                    "--receiver", "127.0.0.1:%d" % chain.listen_port, "--links", ",".join(LINKS)],
                         work, stdin=subprocess.PIPE)
    children.append(chain.bridge)
    chain.bridge.wait_for_line(r"^bridge: all 3 links registered$", 10)

    chain.caller = Child("caller", [
        "ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "warning", "-re",
        "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=30", "-t", "120",
        "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "30",
        "-b:v", "1800k", "-maxrate", "1800k", "-bufsize", "600k",
        "-f", "mpegts", "-muxrate", str(MUX_RATE),
        "srt://127.0.0.1:%d?mode=caller&latency=%d&pkt_size=1316&streamid=%s"
        % (chain.bridge_port, LATENCY_US, CALLER_STREAM_ID)], work)
    children.append(chain.caller)
    return chain
