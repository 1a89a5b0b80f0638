"""Real OBS Studio under Xvfb, driven through obs-websocket 5.

An ObsSession owns a private configuration folder (XDG_CONFIG_HOME and HOME),
installs plug-ins into its per-user plug-in folder, starts Xvfb on a display
it picks itself, a D-Bus session of its own with an unlocked gnome-keyring,
and OBS with the built-in websocket server on a free port, and takes all of
it down again, also when a test fails half-way:

    with ObsSession(work_dir) as obs:
        obs.install_plugin(build_dir, "obs_plugin")
        obs.start()
        obs.wait_for_log(LOAD_LINE)
        items = obs.request("GetSceneItemList", sceneName="Scene")
        obs.quit()

With hidden_modules=("obs-websocket",), OBS starts without that module of
its own (in a mount namespace of its own, its module folder shows the
others only) and the session is driven through the log alone.

Widgets that obs-websocket cannot reach (the Docks menu, the dock's
buttons) are found by their accessible names over AT-SPI (obs_widgets.py,
with accessibility=True). The standard library, python3-websockets and, for
widgets, python3-pyatspi.
"""

import base64
import configparser
import glob
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import time
import zlib

from websockets.sync.client import connect as ws_connect

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from driver import (Failure, SessionBus, check, die_with_us, kill, spawn, start_xvfb, version,  # noqa: E402,F401
                    wait_until)
from loopback import reserved_tcp_port, udp_ports_bound  # noqa: E402,F401

OBS_PROGRAM = "obs"
# Written into global.ini so that OBS 30 neither runs its first-start wizard
# nor shows what is new: the packed version 30.2.3.
LAST_VERSION = (30 << 24) | (2 << 16) | 3
# OBS 31 and newer keep the user's settings in user.ini beside global.ini and
# read FirstRun there (true: the first start, and its wizard, are behind).
# Pre31Migrated in global.ini says that user.ini is no copy to make: without
# it OBS 32 stops at "Unable to migrate global configuration - user
# configuration file already exists." before its main window.
GLOBAL_INI = "[General]\nFirstRun=false\nLastVersion=%d\nPre31Migrated=true\n" % LAST_VERSION
USER_INI = "[General]\nFirstRun=true\n"
# The line near the top of OBS's log that names its build, for example
# "OBS 32.2.2+ds-1+b2 (linux)".
VERSION_LINE = re.compile(r"^\S+: (OBS \S+ \(\w+\))$")
# Where OBS finds the modules it ships with.
OBS_MODULE_DIR = "/usr/lib/x86_64-linux-gnu/obs-plugins"
OBS_MODULE_DATA_DIR = "/usr/share/obs/obs-plugins"
# obs-websocket's event subscription bit for vendors' events.
VENDOR_EVENTS = 1 << 9
# The libsrt versions that stop counting srt_startup() once they run, so that
# the first SRT input to close closes every SRT connection in OBS
# (Haivision/srt#3098, fixed in 1.5.5).
LIBSRT_CLOSING_ALL = {"1.5.4"}
# OBS's own log line once its scene collection is loaded.
SCENE_LINE = "Switched to scene"


# Raised by the session and by the checks of the OBS drivers.
ObsError = Failure

PLUGIN_VERSION = version("TAVIREL_PLUGIN_VERSION")
LOAD_LINE = "[Tavirel SRTLA] Plugin %s wird geladen" % PLUGIN_VERSION
UNLOAD_LINE = "[Tavirel SRTLA] Plugin sicher entladen"
DOCK_TITLE = "Tavirel SRTLA Receiver"
# The receiver dock's settings store: organisation and application.
PLUGIN_SETTINGS = ("Tavirel", "SRTLA OBS Plugin")


class ObsSession:
    def __init__(self, work_dir, width=1280, height=800, fresh=True, display=None, accessibility=False,
                 event_subscriptions=0, hidden_modules=()):
        """fresh=False keeps an earlier session's configuration (settings,
        scenes); display names an X display to use instead of an own Xvfb;
        accessibility=True lets widgets() find and press OBS's widgets;
        event_subscriptions: obs-websocket's event bits (VENDOR_EVENTS),
        whose events collect in self.events; hidden_modules: OBS's own
        modules, by file name without ".so", that OBS does not see."""
        self.work_dir = os.path.abspath(work_dir)
        if fresh:
            shutil.rmtree(self.work_dir, ignore_errors=True)
        self.config_home = os.path.join(self.work_dir, "config")
        self.obs_dir = os.path.join(self.config_home, "obs-studio")
        self.plugins_dir = os.path.join(self.obs_dir, "plugins")
        self.tmp_dir = os.path.join(self.work_dir, "tmp")
        for d in (self.plugins_dir, self.tmp_dir):
            os.makedirs(d, exist_ok=True)
        self.width, self.height = width, height
        # Held for the whole session: OBS binds them only once it has loaded
        # its modules, 40 s after its start under valgrind, and a port that
        # was merely free then may meanwhile go to another session's OBS,
        # which this session would talk to and see quit.
        self.websocket_port, self._websocket_hold = reserved_tcp_port()
        # The plug-in's statistics page gets a port of its own per session:
        # sessions run side by side and would all meet on 8181.
        self.stats_port, self._stats_hold = reserved_tcp_port()
        self.xvfb = None
        self.obs = None
        self.display = display
        self.accessibility = accessibility
        self.bus = None
        self._widgets = None
        self.ws = None
        self._next_request = 0
        self.event_subscriptions = event_subscriptions
        self.events = []
        self.hidden_modules = tuple(hidden_modules)
        self.websocket = "obs-websocket" not in self.hidden_modules
        self._write_config()

    # ---- set-up -------------------------------------------------------------

    def _write_config(self):
        for name, text in (("global.ini", GLOBAL_INI), ("user.ini", USER_INI)):
            path = os.path.join(self.obs_dir, name)
            if not os.path.exists(path):
                with open(path, "w", encoding="utf-8") as f:
                    f.write(text)
        ws_dir = os.path.join(self.obs_dir, "plugin_config", "obs-websocket")
        os.makedirs(ws_dir, exist_ok=True)
        with open(os.path.join(ws_dir, "config.json"), "w", encoding="utf-8") as f:
            json.dump({"alerts_enabled": False, "auth_required": False, "first_load": False,
                       "server_enabled": True, "server_password": "",
                       "server_port": self.websocket_port}, f)
        plugin_settings = os.path.join(self.config_home, PLUGIN_SETTINGS[0], PLUGIN_SETTINGS[1] + ".conf")
        if not os.path.exists(plugin_settings):
            self.write_settings(*PLUGIN_SETTINGS, "[General]\n")

    def install_plugin(self, build_dir, component):
        """Installs one CMake install component into the per-user plug-in folder."""
        subprocess.run(["cmake", "--install", build_dir, "--component", component,
                        "--prefix", self.plugins_dir], check=True, stdout=subprocess.DEVNULL)

    def install_own_module(self, module, name):
        """Installs OBS's own module `module` (hidden with hidden_modules) as
        the per-user plug-in `name`, with its data and configuration. OBS
        loads per-user plug-ins after its own, in the order of their names,
        and unloads its modules in the reverse order of loading."""
        bin_dir = os.path.join(self.plugins_dir, name, "bin", "64bit")
        os.makedirs(bin_dir, exist_ok=True)
        shutil.copy(os.path.join(OBS_MODULE_DIR, module + ".so"), os.path.join(bin_dir, name + ".so"))
        data = os.path.join(OBS_MODULE_DATA_DIR, module)
        if os.path.isdir(data):
            shutil.copytree(data, os.path.join(self.plugins_dir, name, "data"), dirs_exist_ok=True)
        # A module's configuration folder carries its name.
        config = os.path.join(self.obs_dir, "plugin_config", module)
        if os.path.isdir(config):
            shutil.copytree(config, os.path.join(self.obs_dir, "plugin_config", name), dirs_exist_ok=True)
        if module == "obs-websocket":
            self.websocket = True

    def write_settings(self, organisation, application, text):
        """Writes a QSettings file (native format) that the plug-ins will read.
        The receiver's store gets the session's statistics port and mapPort
        off unless the text names them."""
        if (organisation, application) == PLUGIN_SETTINGS:
            # The router's port stays shut: a discovery would leave through
            # the machine's real interface.
            lines = "" if "statsPort=" in text else "statsPort=%d\n" % self.stats_port
            lines += "" if "mapPort=" in text else "mapPort=false\n"
            general = "[General]\n"
            text = text.replace(general, general + lines, 1) if general in text else general + lines + text
        folder = os.path.join(self.config_home, organisation)
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, application + ".conf"), "w", encoding="utf-8") as f:
            f.write(text)

    def read_settings(self, organisation, application):
        """The [General] values of a QSettings file (native format), as the
        plug-ins left them; empty when there is none."""
        parser = configparser.ConfigParser(interpolation=None)
        parser.optionxform = str
        parser.read(os.path.join(self.config_home, organisation, application + ".conf"), encoding="utf-8")
        return dict(parser["General"]) if parser.has_section("General") else {}

    def environment(self):
        env = dict(os.environ)
        env.update({"XDG_CONFIG_HOME": self.config_home, "HOME": self.work_dir,
                    "TMPDIR": self.tmp_dir, "DISPLAY": self.display,
                    "LIBGL_ALWAYS_SOFTWARE": "1", "QT_QPA_PLATFORM": "xcb"})
        if self.xvfb is not None:
            env.pop("XAUTHORITY", None)
        if self.accessibility:
            env["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1"
        return self.bus.environment(env) if self.bus else env

    def start(self, timeout=60):
        if self.display is None:
            self.xvfb, self.display = start_xvfb(self.width, self.height)
        # A bus of its own, with the credential store the plug-in uses: with
        # a display and no session bus, D-Bus would autolaunch one that
        # outlives the test.
        # Its daemons live in the session's HOME too: a keyring of the
        # shared build root would carry one test's secrets into the next.
        self.bus = SessionBus(self.work_dir, keyring=True, accessibility=self.accessibility,
                              env=self.environment())
        log = open(os.path.join(self.work_dir, "obs-console.log"), "wb")
        self.obs = spawn(self._hiding_modules([OBS_PROGRAM, "--disable-shutdown-check", "--multi"]),
                         cwd=self.work_dir, env=self.environment(), stdout=log, stderr=subprocess.STDOUT)
        log.close()
        deadline = time.monotonic() + timeout
        if not self.websocket:
            self.wait_for_log(SCENE_LINE, timeout)
            self._say_version()
            return
        self._connect_websocket(timeout)
        # obs-websocket answers 207 "not ready" until the front end has
        # loaded its scene collection.
        def ready():
            status, _ = self.try_request("GetCurrentProgramScene")
            if status.get("code") != 207 and not status.get("result"):
                raise ObsError("GetCurrentProgramScene failed: %r" % status)
            return status.get("result")
        wait_until("OBS to finish starting", ready, max(1.0, deadline - time.monotonic()), interval=0.2)
        self._say_version()

    def _say_version(self):
        """Prints the OBS build this session runs, as OBS's log names it, so
        that a test's output says which OBS it passed or failed in. The line
        comes before the scene collection's, which start() waited for."""
        for line in self.log_lines():
            found = VERSION_LINE.match(line)
            if found:
                print("OBS session: %s" % found.group(1), flush=True)
                return
        raise ObsError("no version line in the OBS log")

    def _hiding_modules(self, command):
        """command, run where OBS's module folder lacks the hidden modules:
        a mount namespace of its own (it ends with OBS, nothing stays
        mounted) with a scratch folder over the module folder, holding links
        to the originals, which a bind mount keeps reachable."""
        if not self.hidden_modules:
            return command
        for name in self.hidden_modules:
            check(os.path.exists(os.path.join(OBS_MODULE_DIR, name + ".so")),
                  "no module %s in %s to hide" % (name, OBS_MODULE_DIR))
        originals = os.path.join(self.work_dir, "obs-modules")
        os.makedirs(originals, exist_ok=True)
        script = """set -e
mount --bind "$1" "$2"
mount -t tmpfs tmpfs "$1"
for module in "$2"/*; do
    name=${module##*/}
    case " $3 " in *" ${name%.so} "*) continue ;; esac
    ln -s "$module" "$1/$name"
done
shift 3
exec "$@"
"""
        return ["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh",
                OBS_MODULE_DIR, originals, " ".join(self.hidden_modules)] + command

    def _connect_websocket(self, timeout):
        deadline = time.monotonic() + timeout
        while True:
            self.check_running()
            try:
                self.ws = ws_connect("ws://127.0.0.1:%d" % self.websocket_port,
                                     subprotocols=["obswebsocket.json"], open_timeout=5,
                                     close_timeout=2, max_size=64 * 1024 * 1024)
                break
            except (OSError, TimeoutError, Exception) as e:  # not listening yet
                if time.monotonic() > deadline:
                    raise ObsError("obs-websocket did not answer on port %d: %s"
                                   % (self.websocket_port, e))
                time.sleep(0.5)
        hello = self._receive(timeout=10)
        if hello.get("op") != 0:
            raise ObsError("expected Hello, got %r" % hello)
        self.ws.send(json.dumps({"op": 1, "d": {"rpcVersion": 1, "eventSubscriptions": self.event_subscriptions}}))
        identified = self._receive(timeout=10)
        if identified.get("op") != 2:
            raise ObsError("expected Identified, got %r" % identified)

    def _receive(self, timeout):
        return json.loads(self.ws.recv(timeout=timeout))

    # ---- while running ------------------------------------------------------

    def check_running(self):
        if self.obs is None or self.obs.poll() is not None:
            raise ObsError("OBS is not running (exit status %s)"
                           % (None if self.obs is None else self.obs.returncode))

    def request(self, request_type, timeout=20, **data):
        """Sends one request and returns its responseData; raises when it fails."""
        status, response = self.try_request(request_type, timeout, **data)
        if not status.get("result"):
            raise ObsError("%s failed: %r" % (request_type, status))
        return response

    def try_request(self, request_type, timeout=20, **data):
        self.check_running()
        self._next_request += 1
        request_id = str(self._next_request)
        self.ws.send(json.dumps({"op": 6, "d": {"requestType": request_type,
                                               "requestId": request_id, "requestData": data}}))
        deadline = time.monotonic() + timeout
        while True:
            message = self._receive(timeout=max(0.1, deadline - time.monotonic()))
            d = message.get("d", {})
            if message.get("op") == 7 and d.get("requestId") == request_id:
                return d.get("requestStatus", {}), d.get("responseData", {})
            self._keep_event(message)

    def request_batch(self, requests, timeout=20):
        """Sends (request type, data) pairs as one batch and returns each
        one's responseData, in order; raises when one fails. obs-websocket
        runs them one after the other at once: side by side (its parallel
        kind), two sources' screenshots came back with each other's
        pictures."""
        self.check_running()
        self._next_request += 1
        batch_id = str(self._next_request)
        self.ws.send(json.dumps({"op": 8, "d": {
            "requestId": batch_id, "haltOnFailure": False, "executionType": 0,
            "requests": [{"requestType": kind, "requestId": str(i), "requestData": data}
                         for i, (kind, data) in enumerate(requests)]}}))
        deadline = time.monotonic() + timeout
        while True:
            message = self._receive(timeout=max(0.1, deadline - time.monotonic()))
            d = message.get("d", {})
            if message.get("op") == 9 and d.get("requestId") == batch_id:
                results = sorted(d.get("results", []), key=lambda r: int(r.get("requestId", -1)))
                failed = [r for r in results if not r.get("requestStatus", {}).get("result")]
                if failed or len(results) != len(requests):
                    raise ObsError("batch %s failed: %r" % ([kind for kind, _ in requests], failed or results))
                return [r.get("responseData", {}) for r in results]
            self._keep_event(message)

    def _keep_event(self, message):
        if message.get("op") == 5:
            self.events.append((time.monotonic(), message.get("d", {})))

    def collect_events(self, seconds):
        """Receives for `seconds`; returns the events (arrival time in
        time.monotonic(), event) that came meanwhile, also those that came
        with earlier answers, and forgets them."""
        deadline = time.monotonic() + seconds
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            try:
                self._keep_event(self._receive(timeout=left))
            except TimeoutError:
                break
        events, self.events = self.events, []
        return events

    def log_path(self):
        logs = glob.glob(os.path.join(self.obs_dir, "logs", "*.txt"))
        return max(logs, key=os.path.getmtime) if logs else None

    def log_text(self):
        path = self.log_path()
        if not path:
            return ""
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def console_lines(self):
        """OBS's standard output, where each line carries its log level."""
        with open(os.path.join(self.work_dir, "obs-console.log"), encoding="utf-8", errors="replace") as f:
            return f.read().splitlines()

    def log_lines(self):
        return self.log_text().splitlines()

    def timed_log_lines(self, contains=""):
        """(seconds since midnight, text after the time stamp) of the log's
        lines that contain `contains`; OBS stamps each "HH:MM:SS.mmm: "."""
        lines = []
        for line in self.log_lines():
            stamp, _, text = line.partition(": ")
            if contains not in text or len(stamp) != 12:
                continue
            try:
                hours, minutes, rest = stamp.split(":")
                lines.append((int(hours) * 3600 + int(minutes) * 60 + float(rest), text))
            except ValueError:
                continue
        return lines

    def wait_for_log(self, text, timeout=30):
        """Waits for a log line that contains text; returns the line."""
        def found():
            for line in self.log_lines():
                if text in line:
                    return line
            if self.obs is not None and self.obs.poll() is not None:
                raise ObsError("OBS ended (status %s) before logging %r" % (self.obs.returncode, text))
            return None
        return wait_until("OBS log line %r" % text, found, timeout)

    def screenshot(self, source_name, width=None, height=None):
        """The source's current picture as (width, height, rows of RGB tuples)."""
        data = {"sourceName": source_name, "imageFormat": "png"}
        if width:
            data.update(imageWidth=width, imageHeight=height)
        response = self.request("GetSourceScreenshot", **data)
        image = response["imageData"]
        png = base64.b64decode(image.split(",", 1)[1])
        return decode_png(png)

    def shown_windows(self):
        """The titles of the windows on the session's display (its mapped
        top-level windows): a wizard or a message box of OBS shows here."""
        def xwininfo(*args):
            return subprocess.run(["xwininfo", "-display", self.display] + list(args), check=True,
                                  capture_output=True, text=True, timeout=10).stdout
        shown = []
        for window, title in re.findall(r'^\s+(0x[0-9a-f]+) "(.*)":', xwininfo("-root", "-children"), re.M):
            if "Map State: IsViewable" in xwininfo("-id", window):
                shown.append(title)
        return shown

    def save_window_screenshot(self, path):
        subprocess.run(["import", "-display", self.display, "-window", "root", path], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)

    # ---- shut-down ----------------------------------------------------------

    def quit(self, timeout=30):
        """Quits OBS the way a user's Ctrl+C does and returns its exit status."""
        self.check_running()
        self._close_websocket()
        self.obs.send_signal(signal.SIGINT)
        try:
            return self.obs.wait(timeout)
        except subprocess.TimeoutExpired:
            raise ObsError("OBS did not quit within %d s of SIGINT" % timeout)

    def _close_websocket(self):
        if self.ws is not None:
            try:
                self.ws.close()
            except Exception:
                pass
            self.ws = None

    def quit_cleanly(self, within=30, opened_srt=False):
        """SIGINT, then OBS's whole shut-down with the plug-in's unload line
        in it, within `within` seconds; returns the exit status.

        OBS 30.2.3 with Debian's libsrt 1.5 crashes in libsrt's own static
        destructors at process exit once any media source has opened an SRT
        URL, with or without this plug-in (a bare OBS with one SRT media
        source does the same). So with opened_srt, SIGSEGV is accepted, but
        only after OBS logged the very end of its shut-down.
        """
        started = time.monotonic()
        status = self.quit(timeout=max(60, 2 * within))
        took = time.monotonic() - started
        log = self.log_lines()
        unload = [i for i, line in enumerate(log) if UNLOAD_LINE in line]
        check(unload, "no %r in the OBS log" % UNLOAD_LINE)
        check(log and "Number of memory leaks: 0" in log[-1],
              "OBS did not finish its shut-down (last line %r)" % (log[-1] if log else None))
        check(unload[-1] < len(log) - 1, "unload line after the end of the shut-down")
        allowed = (0, -signal.SIGSEGV) if opened_srt else (0,)
        check(status in allowed, "OBS exited with status %s" % status)
        check(took < within, "OBS took %.1f s to quit" % took)
        print("OBS quit with status %s in %.1f s, the unload line in its log" % (status, took))
        return status

    def libsrt_versions(self):
        """The versions ("1.5.4") of the libsrt files the running OBS has
        mapped, from their names as the package installs them
        (libsrt-gnutls.so.1.5.4); libobs's libavformat maps one before any
        module loads."""
        versions = set()
        with open("/proc/%d/maps" % self.obs.pid, encoding="utf-8", errors="replace") as f:
            for line in f:
                found = re.search(r"/libsrt[^/]*\.so\.(\d+\.\d+\.\d+)$", line.strip())
                if found:
                    versions.add(found.group(1))
        return versions

    # ---- widgets ------------------------------------------------------------

    def widgets(self):
        """OBS's widgets through the accessibility bus (accessibility=True)."""
        if not self.accessibility:
            raise ObsError("the session was started without accessibility")
        if self._widgets is None:
            from obs_widgets import Widgets
            self._widgets = Widgets(self.bus.address)
        return self._widgets

    def open_dock(self, title=DOCK_TITLE, timeout=30):
        """Shows a dock through OBS's Docks menu (new docks start hidden)
        and returns its accessible frame."""
        return self.widgets().open_dock(title, timeout)

    def press_button(self, name, timeout=30, within=None):
        """Finds the button called name in the OBS window (in `within`, an
        accessible, when given) and presses it."""
        self.widgets().press_button(name, timeout, within)

    def close(self):
        self._close_websocket()
        for proc in (self.obs, self.xvfb):
            kill(proc)
        if self.bus is not None:
            self.bus.close()
            self.bus = None
        for hold in (self._websocket_hold, self._stats_hold):
            hold.close()

    def __enter__(self):
        return self

    def __exit__(self, kind, value, trace):
        if value is not None:
            text = self.log_text()
            if text:
                print("---- last lines of the OBS log ----")
                print("\n".join(text.splitlines()[-60:]))
        self.close()
        return False


def crop_png(source, box, target):
    """A part of a screenshot, box being (x, y, width, height) as the
    accessibility bridge gives a widget's extents."""
    x, y, width, height = box
    subprocess.run(["convert", source, "-crop", "%dx%d+%d+%d" % (width, height, x, y), "+repage", target],
                   check=True, timeout=30)


def run_in_session(work_dir, body, **options):
    """A driver's one OBS session (ObsSession's options): body(obs) in it.
    A failure prints FAIL with its reason and where the work folder is kept,
    and exits with status 1; else PASS."""
    with ObsSession(work_dir, **options) as obs:
        try:
            body(obs)
        except ObsError as e:
            print("FAIL: %s" % e)
            print("(work folder kept: %s)" % obs.work_dir)
            raise SystemExit(1)
    print("PASS")


def decode_png(png):
    """Decodes an 8-bit RGB or RGBA, non-interlaced PNG into rows of RGB tuples."""
    if png[:8] != b"\x89PNG\r\n\x1a\n":
        raise ObsError("not a PNG")
    pos = 8
    idat = b""
    width = height = None
    while pos < len(png):
        length, kind = struct.unpack(">I4s", png[pos:pos + 8])
        body = png[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            if depth != 8 or colour not in (2, 6) or interlace:
                raise ObsError("unsupported PNG (depth %d, colour %d)" % (depth, colour))
            channels = 3 if colour == 2 else 4
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            break
    raw = zlib.decompress(idat)
    stride = width * channels
    rows = []
    previous = bytearray(stride)
    for y in range(height):
        start = y * (stride + 1)
        kind = raw[start]
        line = bytearray(raw[start + 1:start + 1 + stride])
        for i in range(stride):
            left = line[i - channels] if i >= channels else 0
            up = previous[i]
            upper_left = previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + left) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + up) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + ((left + up) >> 1)) & 0xFF
            elif kind == 4:
                p = left + up - upper_left
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - upper_left)
                predictor = left if pa <= pb and pa <= pc else (up if pb <= pc else upper_left)
                line[i] = (line[i] + predictor) & 0xFF
        rows.append([tuple(line[x * channels:x * channels + 3]) for x in range(width)])
        previous = line
    return width, height, rows


def srtla_register(port, timeout=2.0, host="127.0.0.1"):
    """Sends an SRTLA REG1 and returns (our key, the answer) or (key, None)."""
    key = os.urandom(128)
    packet = struct.pack(">H", 0x9200) + key + bytes(128)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(timeout)
        s.sendto(packet, (host, port))
        try:
            answer, _ = s.recvfrom(2048)
        except socket.timeout:
            return key, None
    return key, answer
