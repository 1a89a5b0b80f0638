"""What the hostile-traffic tests share: the receiver as a child process and
its footprint from /proc, an SRT listener stand-in, the honest sender
(hostile_sender), SRTLA packets built by hand, the descriptor budget and the
figures table. Child processes and waiting come from tests/support/driver.py.
"""

import argparse
import os
import random
import re
import resource
import socket
import statistics
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from driver import Child, wait_until  # noqa: E402,F401
from loopback import free_udp_ports  # noqa: E402

REG1, REG2, REG3, REG_ERR, REG_NGP = 0x9200, 0x9201, 0x9202, 0x9210, 0x9211
KEEPALIVE, ACK = 0x9000, 0x9100
KEY_SIZE, ID_SIZE = 128, 256
# The socket id hostile_sender's caller names in its connection request.
SENDER_CALLER = 0x5E4D
# What the receiver logs when it runs out of descriptors.
EXHAUSTED = ("Out of resources", "Too many open files")
CLOCK_TICK = os.sysconf("SC_CLK_TCK")
PAGE_KB = os.sysconf("SC_PAGE_SIZE") // 1024


def reg1(key):
    return struct.pack(">H", REG1) + key + bytes(ID_SIZE - len(key))


def reg2(group_id):
    return struct.pack(">H", REG2) + group_id


def keepalive():
    return struct.pack(">H", KEEPALIVE) + bytes(8)


def srt_data(sequence, payload=1316):
    # Data packet: control bit clear, then the rest of a 16-byte SRT header.
    return struct.pack(">IIII", sequence & 0x7FFFFFFF, 0xC0000000, 0, 1) + bytes(payload)


def srt_control(kind, size=44):
    # Control packet of the given type (2 = ACK, 3 = NAK), padded with zeros.
    return struct.pack(">HHIII", 0x8000 | kind, 0, 0, 0, 1) + bytes(max(size - 16, 0))


def srt_connection_request(caller_socket=SENDER_CALLER):
    """A caller's conclusion handshake to socket id 0: passed on to the
    listener before it has answered the group, unlike all else."""
    return (struct.pack(">IIIIIIIIIIII", 0x80000000, 0, 0, 0, 5, 5, 0x100, 1500, 8192, 0xFFFFFFFF, caller_socket, 0)
            + bytes(16))


def is_connection_request(datagram):
    return len(datagram) >= 16 and datagram[:2] == b"\x80\x00" and datagram[12:16] == bytes(4)


def caller_socket(request):
    """The socket id a caller's handshake names as its own."""
    return struct.unpack(">I", request[40:44])[0]


def packet_type(datagram):
    return struct.unpack(">H", datagram[:2])[0] if len(datagram) >= 2 else None


def drain(sock):
    """What a non-blocking socket holds, datagram by datagram."""
    while True:
        try:
            yield sock.recv(600)
        except BlockingIOError:
            return


def wait_answers(links, wanted, timeout):
    """Waits until every non-blocking link got one of the `wanted` types;
    returns (time of the last, {link index: datagram})."""
    got = {}
    last = None
    deadline = time.monotonic() + timeout
    while len(got) < len(links) and time.monotonic() < deadline:
        for n, link in enumerate(links):
            if n in got:
                continue
            for datagram in drain(link):
                if packet_type(datagram) in wanted:
                    got[n] = datagram
                    last = time.monotonic()
        time.sleep(0.005)
    return last, got


def udp_socket(address="127.0.0.1", port=0, rcvbuf=None):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.bind((address, port))
    return s


def median(values):
    return statistics.median(values) if values else float("nan")


class Footprint:
    """One look at a process in /proc: resident memory, open fds, CPU time."""

    def __init__(self, pid):
        self.time = time.monotonic()
        with open("/proc/%d/stat" % pid, encoding="ascii") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        # utime and stime are fields 14 and 15; the split starts at field 3.
        self.cpu = (int(fields[11]) + int(fields[12])) / CLOCK_TICK
        self.rss_kb = int(fields[21]) * PAGE_KB
        with open("/proc/%d/status" % pid, encoding="ascii") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    self.rss_kb = int(line.split()[1])
        self.fds = len(os.listdir("/proc/%d/fd" % pid))


def cpu_percent(first, last):
    """Share of one core the process used between two footprints."""
    wall = last.time - first.time
    return 100.0 * (last.cpu - first.cpu) / wall if wall > 0 else float("nan")


class Watched(Child):
    """A child of the hostile tests, with its footprint from /proc."""

    def footprint(self):
        return Footprint(self.pid)


STATS = re.compile(r"^groups=(\d+) paths=(\d+) mbps=([\d.]+) packets=(\d+) bytes=(\d+)$")


class Receiver(Watched):
    def __init__(self, program, work_dir, listen_port, srt_port, name="receiver", fd_limit=None, fd_hard=False,
                 extra=()):
        """fd_limit: the soft descriptor limit it starts with, under the hard
        one it inherits (a desktop session's OBS: soft 1024, hard far above);
        with fd_hard the hard limit too."""
        command = [program, "--listen-port", str(listen_port), "--srt-port", str(srt_port), "--stats"] + list(extra)
        if fd_limit:
            # Set by a shell that then becomes the receiver.
            command = ["bash", "-c", 'ulimit -%sn %d && exec "$0" "$@"' % ("" if fd_hard else "S", fd_limit)] + command
        super().__init__(name, command, work_dir)
        self.listen_port = listen_port
        self.wait_for_line(r"^START \|", 10)

    def stats(self):
        """The last statistics line as (groups, paths, mbps, packets, bytes), or None."""
        for line in reversed(self.lines()):
            m = STATS.match(line)
            if m:
                return int(m.group(1)), int(m.group(2)), float(m.group(3)), int(m.group(4)), int(m.group(5))
        return None

    def wait_for_groups(self, predicate, timeout, what):
        """Waits for a fresh statistics line whose group count satisfies predicate."""
        start = len(self.lines())

        def look():
            lines = self.lines()[start:]
            for line in reversed(lines):
                m = STATS.match(line)
                if m:
                    return predicate(int(m.group(1)), int(m.group(2))) and (int(m.group(1)), int(m.group(2)))
            return None

        return wait_until(what, look, timeout, interval=0.05)

    def descriptor_limits(self):
        """Its open-file limits now (soft, hard), as it may have raised them."""
        with open("/proc/%d/limits" % self.pid, encoding="ascii") as limits:
            fields = limits.read().split("Max open files")[1].split()
        return tuple(1 << 30 if f == "unlimited" else int(f) for f in fields[:2])

    def peak_groups(self, since=0):
        """The most groups any statistics line from line `since` on showed."""
        return max((int(m.group(1)) for m in map(STATS.match, self.lines()[since:]) if m), default=0)

    def count(self, pattern, since=0):
        regex = re.compile(pattern)
        return sum(1 for line in self.lines()[since:] if regex.search(line))


class Sampler:
    """Footprints of a process every `interval` seconds, on a thread."""

    def __init__(self, child, interval=0.25):
        self.child = child
        self.interval = interval
        self.samples = []
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while self.running and self.child.alive():
            try:
                self.samples.append(self.child.footprint())
            except (OSError, IndexError, ValueError):
                break
            time.sleep(self.interval)

    def stop(self):
        self.running = False
        self.thread.join(5)

    def between(self, start, end):
        return [s for s in self.samples if start <= s.time <= end]

    def peak_rss_kb(self, start=0, end=float("inf")):
        return max((s.rss_kb for s in self.between(start, end)), default=0)

    def peak_fds(self, start=0, end=float("inf")):
        return max((s.fds for s in self.between(start, end)), default=0)

    def cpu_windows(self, start, end, span=1.0):
        """CPU percent over consecutive spans of about `span` seconds in [start, end]."""
        window = self.between(start, end)
        step = max(1, int(round(span / self.interval)))
        picks = window[::step]
        return [cpu_percent(a, b) for a, b in zip(picks, picks[1:])]

    def cpu_median(self, start, end, span=1.0):
        return median(self.cpu_windows(start, end, span))


class Listener:
    """The SRT listener stand-in: a UDP socket on 127.0.0.1:port counting what
    arrives, by source. It answers a caller's connection request (a
    conclusion) as SRT does, with a conclusion to the caller's socket id,
    which lets the rest of that group's traffic through the receiver.
    `callers`: the callers' socket ids it answers, None for all; the others
    go unanswered, as OBS's listener answers only the caller it takes."""

    def __init__(self, port, callers=None):
        self.port = port
        self.callers = callers
        self.lock = threading.Lock()
        self.datagrams = 0
        self.requests = 0
        self.bytes = 0
        self.sources = {}
        self.request_sources = {}
        self.caller_sources = {}
        self.first_after = None
        self.sock = None
        self.thread = None
        self.open()

    def open(self):
        self.sock = udp_socket("127.0.0.1", self.port, rcvbuf=4 << 20)
        self.sock.settimeout(0.1)
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        sock = self.sock
        while self.running:
            try:
                datagram, source = sock.recvfrom(65536)
            except socket.timeout:
                continue
            except OSError:
                break
            request = is_connection_request(datagram)
            if request and (self.callers is None or caller_socket(datagram) in self.callers):
                try:
                    sock.sendto(datagram[:12] + datagram[40:44] + datagram[16:64], source)
                except OSError:
                    pass  # the group's socket is gone
            with self.lock:
                self.datagrams += 1
                self.requests += request
                self.bytes += len(datagram)
                self.sources[source] = self.sources.get(source, 0) + 1
                if request:
                    self.request_sources[source] = self.request_sources.get(source, 0) + 1
                    self.caller_sources[caller_socket(datagram)] = source
                if self.first_after is None:
                    self.first_after = time.monotonic()

    def close(self):
        self.running = False
        if self.thread:
            self.thread.join(2)
        self.sock.close()

    def count(self):
        with self.lock:
            return self.datagrams

    def stream_count(self):
        """What arrived but the connection requests."""
        with self.lock:
            return self.datagrams - self.requests

    def stream_from(self, caller):
        """What arrived but connection requests from the group whose caller
        has this socket id."""
        with self.lock:
            source = self.caller_sources.get(caller)
            return self.sources.get(source, 0) - self.request_sources.get(source, 0)

    def mark(self):
        """Forgets when the last datagram came, so first_after tells the next one."""
        with self.lock:
            self.first_after = None


def start_stack(args, name="receiver", fd_limit=None, fd_hard=False, extra=(), callers=None):
    """Receiver (with `extra` arguments and the descriptor limits Receiver
    takes), SRT listener stand-in answering `callers` and a footprint
    sampler, all cleaned up by main() whatever happens."""
    listen_port, srt_port = free_udp_ports(2)
    listener = Listener(srt_port, callers)
    args.cleanup.append(listener.close)
    receiver = Receiver(args.receiver, args.work_dir, listen_port, srt_port, name=name, fd_limit=fd_limit,
                        fd_hard=fd_hard, extra=extra)
    args.cleanup.append(receiver.close)
    sampler = Sampler(receiver)
    args.cleanup.append(sampler.stop)
    return receiver, listener, sampler


def start_sender(args, receiver, links, **options):
    sender = Sender(args.sender, args.work_dir, receiver.listen_port, links, **options)
    args.cleanup.append(sender.close)
    return sender


class Sender(Watched):
    """hostile_sender: registers, streams and probes; parses its lines."""

    DONE = re.compile(r"^sender: done sent=(\d+) acks=(\d+) other=(\d+) probes=(\d+) echoed=(\d+) "
                      r"rtt_median_ms=([-\d.]+) rtt_p99_ms=([-\d.]+) rtt_max_ms=([-\d.]+)$")

    def __init__(self, program, work_dir, receiver_port, links, mbps=2, seconds=10, keepalive_ms=100,
                 register_timeout_ms=10000, name="sender"):
        super().__init__(name, [program, "--receiver", "127.0.0.1:%d" % receiver_port, "--links", ",".join(links),
                                "--mbps", str(mbps), "--seconds", str(seconds), "--keepalive-ms", str(keepalive_ms),
                                "--register-timeout-ms", str(register_timeout_ms)], work_dir)

    def dialed(self, timeout):
        """Waits until the listener answered the sender's connection request."""
        line = self.wait_for_line(r"^sender: (dialed|error)", timeout)
        if not line.startswith("sender: dialed"):
            raise AssertionError("the honest sender's caller got no answer: " + line)

    def registered(self, timeout):
        line = self.wait_for_line(r"^sender: (registered|error)", timeout)
        m = re.match(r"^sender: registered ms=(\d+) group=([0-9a-f]+) links=(\S+)$", line)
        if not m:
            raise AssertionError("the honest sender did not register: " + line)
        links = [(a, int(p)) for a, p in (item.rsplit(":", 1) for item in m.group(3).split(","))]
        return int(m.group(1)), bytes.fromhex(m.group(2)), links

    def summary(self, timeout):
        if self.proc.poll() is None:
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                raise AssertionError("the honest sender did not finish")
        for line in self.lines():
            m = self.DONE.match(line)
            if m:
                keys = ("sent", "acks", "other", "probes", "echoed")
                result = {k: int(m.group(i + 1)) for i, k in enumerate(keys)}
                result.update(rtt_median=float(m.group(6)), rtt_p99=float(m.group(7)), rtt_max=float(m.group(8)))
                return result
        raise AssertionError("the honest sender printed no summary (code %s)" % self.proc.returncode)


class PyGroup:
    """A sender written here: one group, links bound on given addresses."""

    def __init__(self, receiver_port, addresses, key=None):
        self.receiver = ("127.0.0.1", receiver_port)
        self.key = key or random.randbytes(KEY_SIZE)
        self.links = [udp_socket(a) for a in addresses]
        for link in self.links:
            link.settimeout(2)
        self.id = None

    def register(self, attempts=5):
        for _ in range(attempts):
            self.links[0].sendto(reg1(self.key), self.receiver)
            answer = self._answer(self.links[0], REG2)
            if answer:
                self.id = answer[2:]
                break
        if self.id is None:
            raise AssertionError("a python sender got no REG2")
        for link in self.links:
            for _ in range(attempts):
                link.sendto(reg2(self.id), self.receiver)
                if self._answer(link, REG3):
                    break
            else:
                raise AssertionError("a python sender's link got no REG3")
        return self.id

    @staticmethod
    def _answer(link, wanted):
        deadline = time.monotonic() + 1.0
        while time.monotonic() < deadline:
            try:
                datagram = link.recv(65536)
            except socket.timeout:
                return None
            if packet_type(datagram) == wanted:
                return datagram
        return None

    def endpoints(self):
        return [link.getsockname() for link in self.links]

    def close(self):
        for link in self.links:
            link.close()


class Figures:
    """Collects figures and failed checks; prints them as one table."""

    def __init__(self, title):
        self.title = title
        self.rows = []
        self.failures = []

    def add(self, name, value, unit=""):
        self.rows.append((name, value, unit))
        print("figure: %s = %s %s" % (name, value, unit), flush=True)

    def check(self, condition, message):
        if not condition:
            self.failures.append(message)
            print("FAIL: " + message, flush=True)
        return condition

    def report(self):
        width = max((len(r[0]) for r in self.rows), default=10)
        print("\n== %s ==" % self.title)
        for name, value, unit in self.rows:
            text = ("%.2f" % value) if isinstance(value, float) else str(value)
            print("| %-*s | %12s %-6s |" % (width, name, text, unit))
        if self.failures:
            print("\n%d check(s) failed:" % len(self.failures))
            for failure in self.failures:
                print("  FAIL: " + failure)
            return 1
        print("\npassed")
        return 0


# Descriptors kept for everything else of the driver (its log files, the
# listener stand-in, the receiver's own when it inherits the limit).
DESCRIPTOR_RESERVE = 128


def descriptor_budget():
    """Raises our soft descriptor limit to the hard one (the receiver and the
    senders inherit it) and returns how many more sockets we may open."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    limit = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
    if limit == resource.RLIM_INFINITY:
        limit = 1 << 20
    return limit - len(os.listdir("/proc/self/fd")) - DESCRIPTOR_RESERVE


def main(title, body):
    """Parses the common arguments, runs body(args, figures), cleans up."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--receiver", required=True)
    parser.add_argument("--sender", required=True)
    parser.add_argument("--work-dir", required=True)
    args = parser.parse_args()
    os.makedirs(args.work_dir, exist_ok=True)
    for name in os.listdir(args.work_dir):
        os.remove(os.path.join(args.work_dir, name))
    figures = Figures(title)
    cleanup = []
    args.cleanup = cleanup
    budget = descriptor_budget()
    figures.add("descriptor limit (soft/hard)", "%d/%d" % resource.getrlimit(resource.RLIMIT_NOFILE))

    def sized(what, wanted, sockets_each=1.0):
        """wanted, or as many as the descriptor limit lets us hold at once."""
        count = min(wanted, int(budget / sockets_each))
        if count < wanted:
            figures.add("%s, shrunk to the descriptor limit" % what, "%d of %d" % (count, wanted))
        return count
    args.sized = sized
    started = time.monotonic()
    try:
        body(args, figures)
    except AssertionError as error:
        figures.check(False, str(error))
    except Exception:  # noqa: BLE001 - a broken test must still clean up and say why
        import traceback
        traceback.print_exc()
        figures.check(False, "the test itself broke; see the traceback")
    finally:
        for close in reversed(cleanup):
            try:
                close()
            except Exception as error:  # noqa: BLE001 - cleanup must go on
                print("cleanup: %s" % error)
    figures.add("test wall time", round(time.monotonic() - started, 1), "s")
    sys.exit(figures.report())
