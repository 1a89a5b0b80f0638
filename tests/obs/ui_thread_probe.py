"""How long OBS's user-interface thread takes to answer, seen from outside.

The probe asks OBS's accessibility bridge for the role of its application
object (AT-SPI's GetRole on the root accessible), over and over. Qt's bridge
lives on the thread of the widgets it describes: Qt D-Bus hands each call to
the thread of the object it is for, so the answer waits until OBS's
user-interface thread gets back to its event loop. A call's round trip is
that wait plus a constant of well under a millisecond; the longest round
trip during a flood is the thread's longest stall, to within one probe
interval.

Needs an ObsSession with accessibility=True (OBS started with Qt's
accessibility on, an accessibility bus on the session bus) and python3-gi.
The calls go straight through Gio, not through pyatspi, whose cache would
answer some of them without asking OBS.
"""

import threading
import time

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

from driver import Failure, wait_until  # noqa: E402

ROOT = "/org/a11y/atspi/accessible/root"
ACCESSIBLE = "org.a11y.atspi.Accessible"
CALL_TIMEOUT_MS = 120000


def _bus(address):
    flags = (Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION)
    return Gio.DBusConnection.new_for_address_sync(address, flags, None, None)


def _call(bus, name, path, interface, method, args, reply):
    return bus.call_sync(name, path, interface, method, args, GLib.VariantType(reply),
                         Gio.DBusCallFlags.NONE, CALL_TIMEOUT_MS, None).unpack()


class UiThreadProbe(threading.Thread):
    """Round trips to OBS's user-interface thread, one every `interval`
    seconds, each kept as (when it was sent, how long it took) in
    time.monotonic() seconds."""

    def __init__(self, session_bus_address, interval=0.005, application="obs", timeout=30):
        super().__init__(daemon=True)
        session = _bus(session_bus_address)
        address = _call(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", None, "(s)")[0]
        self.bus = _bus(address)
        self.application = wait_until("%s on the accessibility bus" % application,
                               lambda: self._application(application), timeout, interval=0.2)
        self.interval = interval
        self.samples = []
        self.failure = None
        self._stop = threading.Event()

    def _application(self, wanted):
        """The bus name of the application called `wanted`, or None."""
        children = _call(self.bus, "org.a11y.atspi.Registry", ROOT, ACCESSIBLE, "GetChildren", None, "(a(so))")[0]
        for name, path in children:
            try:
                value = _call(self.bus, name, path, "org.freedesktop.DBus.Properties", "Get",
                              GLib.Variant("(ss)", (ACCESSIBLE, "Name")), "(v)")[0]
            except GLib.Error:
                continue
            if value == wanted:
                return name
        return None

    def round_trip(self):
        started = time.monotonic()
        _call(self.bus, self.application, ROOT, ACCESSIBLE, "GetRole", None, "(u)")
        return started, time.monotonic() - started

    def run(self):
        try:
            while not self._stop.is_set():
                self.samples.append(self.round_trip())
                self._stop.wait(self.interval)
        except GLib.Error as error:
            self.failure = str(error)

    def stop(self):
        self._stop.set()
        self.join(CALL_TIMEOUT_MS / 1000 + 5)
        if self.failure:
            raise Failure("the user-interface probe failed: %s" % self.failure)

    def between(self, start, end):
        """The round trips, in seconds, of the calls sent from start to end."""
        return [took for at, took in self.samples if start <= at < end]


def summary(round_trips):
    """count, median, 99th percentile and longest of round trips, in ms."""
    ordered = sorted(round_trips)
    if not ordered:
        return {"count": 0, "median": None, "p99": None, "max": None}

    def at(fraction):
        return round(1000 * ordered[min(len(ordered) - 1, int(fraction * (len(ordered) - 1) + 0.5))], 1)
    return {"count": len(ordered), "median": at(0.5), "p99": at(0.99), "max": round(1000 * ordered[-1], 1)}
