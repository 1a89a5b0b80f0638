#!/usr/bin/env python3
"""The receiver's Windows build on a console: under wine on a pseudo-terminal,
which wine shows the program as a Windows console. Its lines, umlauts and
arrows included, must come out as written, and Ctrl+C must stop it.

    receiver_console_test.py RUNNER... -- RECEIVER.exe
"""

import os
import pty
import re
import select
import signal
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from loopback import free_udp_ports  # noqa: E402

# The console's cursor and erase sequences between the characters.
CONTROL = re.compile(rb"\x1b\[[0-9;?]*[A-Za-z]")


def read_until(fd, done, seconds):
    out = b""
    end = time.monotonic() + seconds
    while time.monotonic() < end and not done(out):
        ready, _, _ = select.select([fd], [], [], 0.2)
        if ready:
            try:
                chunk = os.read(fd, 4096)
            except OSError:
                break  # the terminal's other end is gone: the program ended
            if not chunk:
                break
            out += chunk
    return out


def main():
    split = sys.argv.index("--")
    runner, receiver = sys.argv[1:split], sys.argv[split + 1]
    listen_port, srt_port = free_udp_ports(2)
    pid, fd = pty.fork()
    if pid == 0:
        os.execvp(runner[0], runner + [receiver, "--listen-port", str(listen_port), "--srt-port", str(srt_port)])
    out = read_until(fd, lambda text: b"START" in CONTROL.sub(b"", text), 90)
    os.kill(pid, signal.SIGINT)
    out += read_until(fd, lambda text: False, 60)
    _, status = os.waitpid(pid, 0)
    text = CONTROL.sub(b"", out).decode("utf-8", "replace").replace("\r", "")
    print(text)
    expected = ["Läuft auf UDP %d → 127.0.0.1:%d" % (listen_port, srt_port),
                "START | SRTLA UDP %d → SRT 127.0.0.1:%d" % (listen_port, srt_port), "Gestoppt"]
    missing = [line for line in expected if line not in text.split("\n")]
    if missing or os.waitstatus_to_exitcode(status) != 0:
        print("FAIL: lines missing on the console: %r, exit status %d" % (missing, os.waitstatus_to_exitcode(status)))
        return 1
    print("console: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
