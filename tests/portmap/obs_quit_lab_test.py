#!/usr/bin/env python3
"""Quitting real OBS while the home router has gone silent: OBS with the
plug-in in the lab's PC (obs_in_lab.py --quit-when-told) opens UDP 5000 on
the router (UPnP, with the IPv6 pinhole); then the router drops everything
that comes from the PC, TCP and UDP; then OBS is quit with SIGINT. The
removal requests find no router, and still OBS must end with status 0
within 4 s and log the plug-in's unload, and no thread of the port mapper
may be left by then. With --memcheck the same with OBS under valgrind's
memcheck, where no time is set but no memcheck record may run through the
plug-in's code. OBS 30 keeps unloaded modules mapped, so a thread left
running shows in no record there; under memcheck OBS's exit is slow enough
for the thread watch to see it, natively it takes about 60 ms.

Prints the seconds from the SIGINT to OBS's end, and when the port mapper's
thread was last seen, against the unload line.
"""

import argparse
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from driver import check  # noqa: E402
from portmap_lab_test import LISTEN_PORT  # noqa: E402
import router_lab  # noqa: E402
from router_lab import PC, ROUTER_HTTP_PORT  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
# Whether the router still answers the PC, asked from inside the PC: its
# UPnP web server over TCP, and NAT-PMP's public-address request over UDP.
ROUTER_ANSWERS = """
import socket, sys
answers = []
try:
    socket.create_connection(("198.51.100.1", %d), timeout=1).close()
    answers.append("tcp")
except OSError:
    pass
with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
    s.settimeout(1)
    s.sendto(bytes(2), ("198.51.100.1", 5351))
    try:
        s.recv(64)
        answers.append("udp")
    except OSError:
        pass
print(" ".join(answers))
""" % ROUTER_HTTP_PORT


def run(lab, args):
    lab.start_stun()
    lab.start_miniupnpd()
    command = [sys.executable, os.path.join(HERE, "obs_in_lab.py"), "--build-dir", args.build_dir,
               "--work-dir", os.path.join(lab.work_dir, "obs"), "--quit-when-told"]
    if args.memcheck:
        command.append("--memcheck")
    obs = lab.start(PC, "obs", command, env=dict(os.environ, TAVIREL_LAB="pc"), stdin=subprocess.PIPE)
    obs.wait_for_line(r"^lab-obs: port open", 400 if args.memcheck else 90)
    check(lab.forwarded_rules(LISTEN_PORT), "the router has no forwarding rule for UDP %d" % LISTEN_PORT)
    check(lab.run(PC, [sys.executable, "-c", ROUTER_ANSWERS]).split() == ["tcp", "udp"],
          "the router did not answer the PC before it was silenced")
    lab.drop_from_pc()
    silent = lab.run(PC, [sys.executable, "-c", ROUTER_ANSWERS]).split()
    check(not silent, "the silenced router still answers over %s" % " and ".join(silent))
    obs.send("quit\n")
    status = obs.wait(400 if args.memcheck else 90)
    for line in obs.lines():
        if line.startswith(("lab-obs:", "OBS quit", "memcheck:", "FAIL")) or "Error" in line or \
                "Jump to the invalid" in line or "memcheck errors" in line:
            print(line)
    check(status == 0, "OBS in the lab failed (%s); see %s" % (status, obs.path))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--work-dir", required=True)
    parser.add_argument("--memcheck", action="store_true")
    args = parser.parse_args()
    tools = ("obs", "Xvfb") + (("valgrind",) if args.memcheck else ())
    return router_lab.run_case(args.work_dir, tools, lambda lab: run(lab, args))


if __name__ == "__main__":
    sys.exit(main())
