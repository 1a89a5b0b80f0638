#!/usr/bin/env python3
"""Runs a program in a session of its own, all of it ended with the program:
a D-Bus session bus, on request a virtual display and an unlocked
gnome-keyring (a real Secret Service), and a scratch HOME.

    private_session.py [--display] [--keyring] -- PROGRAM [ARG...]

Xvfb picks a free display number itself (-displayfd), so tests run side by
side never race for one; the private bus keeps D-Bus from autolaunching a
bus for the display that would outlive the test.
"""

import argparse
import os
import sys
import tempfile

from driver import SessionBus, kill, spawn, start_xvfb


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--display", action="store_true")
    parser.add_argument("--keyring", action="store_true")
    parser.add_argument("program", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    program = args.program[1:] if args.program[:1] == ["--"] else args.program
    with tempfile.TemporaryDirectory(prefix="tavirel-session-") as scratch:
        xvfb = bus = None
        try:
            env = dict(os.environ, HOME=scratch, XDG_CONFIG_HOME=os.path.join(scratch, ".config"),
                       XDG_DATA_HOME=os.path.join(scratch, ".local", "share"))
            for name in ("DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY"):
                env.pop(name, None)
            if args.display:
                xvfb, env["DISPLAY"] = start_xvfb(1280, 800)
            bus = SessionBus(scratch, keyring=args.keyring, env=env)
            return spawn(program, env=bus.environment(env), stdin=None).wait()
        finally:
            if bus is not None:
                bus.close()
            kill(xvfb)


if __name__ == "__main__":
    sys.exit(main())
