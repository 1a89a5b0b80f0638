"""What every Python test driver shares: waiting for a condition, child
processes whose output goes to a file, a private D-Bus session, the
project's version strings, and the reaping of whatever a child left behind.

Only the standard library. Import it after putting tests/support on
sys.path (tests/obs/obs_session.py and tests/hostile/hostile_lib.py do).
"""

import atexit
import ctypes
import os
import re
import signal
import subprocess
import time

PR_SET_PDEATHSIG = 1
PR_SET_CHILD_SUBREAPER = 36
_libc = ctypes.CDLL(None, use_errno=True)


class Failure(AssertionError):
    """A check of a test failed; the message says which."""


def wait_until(what, predicate, timeout, interval=0.1):
    """Polls predicate until it returns something true and returns that;
    raises Failure naming `what` when timeout seconds pass first."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure("timed out after %.1f s waiting for %s" % (timeout, what))
        time.sleep(interval)


def check(condition, message):
    if not condition:
        raise Failure(message)


def die_with_us():
    """Run in a child before it starts: the kernel kills it when we die,
    however we die, so nothing outlives a killed test."""
    _libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def version(name):
    """A version string of the CMake project, handed to the test by CTest
    (TAVIREL_PLUGIN_VERSION, TAVIREL_USER_AGENT)."""
    value = os.environ.get(name)
    if not value:
        raise Failure("%s is not set: run the test through ctest" % name)
    return value


# ---- child processes ----------------------------------------------------------

_started = set()  # pids of the children started on purpose


def become_subreaper():
    """Daemons that a child starts (a bus service, a keyring) fork away from
    it; as subreaper this process inherits them, so reap_orphans() finds
    them and nothing of a test keeps running after it."""
    _libc.prctl(PR_SET_CHILD_SUBREAPER, 1)


def spawn(args, **options):
    """subprocess.Popen in a session of its own that dies with us."""
    options.setdefault("stdin", subprocess.DEVNULL)
    proc = subprocess.Popen(args, start_new_session=True, preexec_fn=die_with_us, **options)
    _started.add(proc.pid)
    return proc


def kill(proc, timeout=10):
    """Kills a child's whole process group and waits for it."""
    if proc is None:
        return
    if proc.poll() is None:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            proc.kill()
        proc.wait(timeout)
    _started.discard(proc.pid)


def _children():
    pids = []
    me = str(os.getpid())
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry, encoding="ascii", errors="replace") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if fields[1] == me:  # field 4, the parent
            pids.append(int(entry))
    return pids


def reap_orphans():
    """Kills and reaps the processes that came to us as orphans (see
    become_subreaper); returns their command lines."""
    found = []
    for pid in _children():
        if pid in _started:
            continue
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                found.append(f.read().replace(b"\0", b" ").decode(errors="replace").strip())
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        except (OSError, ChildProcessError):
            pass
    return found


become_subreaper()
atexit.register(reap_orphans)


class Child:
    """A child process whose output goes to a file the test reads back: a
    child printing a line per datagram never waits for the test to read."""

    def __init__(self, name, args, work_dir, stdin=subprocess.DEVNULL, env=None):
        self.name = name
        self.args = list(args)
        self.path = os.path.join(work_dir, name + ".log")
        self.out = open(self.path, "wb")
        self.out.write(("$ " + " ".join(self.args) + "\n").encode())
        self.out.flush()
        self.proc = spawn(self.args, stdin=stdin, stdout=self.out, stderr=subprocess.STDOUT, env=env)
        self.pid = self.proc.pid
        self._lines = []
        self._offset = 0
        self._rest = b""

    def lines(self):
        """Every complete line so far (not the command line); reads on from
        where the last call ended, since a flooded child writes megabytes."""
        with open(self.path, "rb") as f:
            f.seek(self._offset)
            chunk = f.read()
        self._offset += len(chunk)
        parts = (self._rest + chunk).split(b"\n")
        self._rest = parts.pop()
        self._lines.extend(part.decode("utf-8", "replace").rstrip("\r") for part in parts)
        return self._lines[1:]

    def wait_for_line(self, pattern, timeout, since=0):
        """The first line matching pattern from index `since` on, waited for."""
        regex = re.compile(pattern)

        def find():
            for line in self.lines()[since:]:
                if regex.search(line):
                    return line
            if self.proc.poll() is not None:
                # The last words may have come after the look above.
                for line in self.lines()[since:]:
                    if regex.search(line):
                        return line
                raise Failure("%s ended (status %s) before printing %r" % (self.name, self.proc.returncode, pattern))
            return None

        return wait_until("%s to print %r" % (self.name, pattern), find, timeout, interval=0.05)

    def alive(self):
        return self.proc.poll() is None

    def send(self, data):
        self.proc.stdin.write(data.encode() if isinstance(data, str) else data)
        self.proc.stdin.flush()

    def wait(self, timeout):
        """The exit status, or None when it still runs after timeout seconds."""
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def stop(self, sig=signal.SIGTERM, timeout=10):
        """Asks the child to end; returns its exit status, killing it if need be."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            if self.wait(timeout) is None:
                kill(self.proc)
        return self.proc.returncode

    def close(self):
        kill(self.proc)
        if self.proc.stdin:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
        self.out.close()


def start_xvfb(width, height):
    """A virtual display on a free number (Xvfb picks it and writes it to a
    pipe); returns (the Xvfb process, the display name)."""
    read_end, write_end = os.pipe()
    xvfb = spawn(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "%dx%dx24" % (width, height),
                  "-nolisten", "tcp"], pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as r:
        number = r.readline().decode().strip()
    if not number:
        kill(xvfb)
        raise Failure("Xvfb did not report a display (status %s)" % xvfb.poll())
    return xvfb, ":" + number


# ---- a private D-Bus session ----------------------------------------------------

class SessionBus:
    """A D-Bus session bus of our own, so that no program of a test
    autolaunches one that outlives it, optionally with an unlocked
    gnome-keyring (a real Secret Service) and the accessibility bus.
    close() ends the bus and everything started on it."""

    def __init__(self, work_dir, keyring=False, accessibility=False, env=None):
        """env: the environment its daemons start in (default: ours); give
        it a HOME of the test's own, where the keyring keeps its files."""
        self.work_dir = work_dir
        self.env = dict(os.environ if env is None else env)
        self.runtime_dir = os.path.join(work_dir, "runtime")
        os.makedirs(self.runtime_dir, mode=0o700, exist_ok=True)
        self.procs = []
        read_end, write_end = os.pipe()
        daemon = spawn(["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=%d" % write_end],
                       pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       env=self._base_env())
        self.procs.append(daemon)
        os.close(write_end)
        with os.fdopen(read_end, "rb") as r:
            address = r.readline().decode().strip()
        if not address:
            self.close()
            raise Failure("dbus-daemon did not print its address")
        self.address = address
        if keyring:
            # --foreground: it stays our child; the password comes on stdin.
            keyring_proc = spawn(["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
                                 stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                 env=self.environment())
            keyring_proc.stdin.write(b"pw")
            keyring_proc.stdin.close()
            self.procs.append(keyring_proc)
            # Before that, a program asking for the Secret Service would
            # have D-Bus start a second, locked keyring.
            try:
                wait_until("gnome-keyring on the session bus", lambda: self._has_owner("org.freedesktop.secrets")
                           or keyring_proc.poll() is not None, 20)
                check(keyring_proc.poll() is None, "gnome-keyring-daemon ended with %s" % keyring_proc.returncode)
            except Failure:
                self.close()
                raise
        if accessibility:
            self.procs.append(spawn(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=self.environment()))

    def _has_owner(self, name):
        answer = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                                 "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:" + name],
                                env=self.environment(), capture_output=True, text=True, timeout=10)
        return answer.returncode == 0 and "boolean true" in answer.stdout

    def _base_env(self):
        return dict(self.env, XDG_RUNTIME_DIR=self.runtime_dir)

    def environment(self, env=None):
        """env (default: the bus's own) with this bus as the session bus."""
        env = dict(self.env if env is None else env)
        env.update({"DBUS_SESSION_BUS_ADDRESS": self.address, "XDG_RUNTIME_DIR": self.runtime_dir})
        return env

    def close(self):
        for proc in reversed(self.procs):
            kill(proc)
        self.procs = []
        reap_orphans()
