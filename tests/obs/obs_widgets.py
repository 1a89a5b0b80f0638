"""OBS's widgets found by what they are: Qt's AT-SPI bridge (OBS started with
QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 on a session bus with at-spi-bus-launcher,
see ObsSession(accessibility=True)) lists every widget with its role and
accessible name, and presses buttons and menu items through their actions.
No screen coordinates, no guessed pauses: each look is polled with a
deadline, and a widget missing from a container that is there is reported
at once, by name.

pyatspi talks to the accessibility bus of the session bus in
DBUS_SESSION_BUS_ADDRESS when it is first imported, so one process drives
one such session.
"""

import os
import time

from driver import Failure, wait_until

APPLICATION = "obs"
# Under valgrind OBS answers one call in seconds; the waits bound the whole.
CALL_TIMEOUT_MS = 30000


class Widgets:
    def __init__(self, bus_address):
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = bus_address
        import gi
        gi.require_version("Atspi", "2.0")
        from gi.repository import Atspi, GLib
        import pyatspi
        Atspi.set_timeout(CALL_TIMEOUT_MS, CALL_TIMEOUT_MS)
        self.pyatspi = pyatspi
        self.errors = (GLib.Error,)

    # ---- looking --------------------------------------------------------------

    def _children(self, accessible):
        children = []
        for index in range(accessible.childCount):
            child = accessible.getChildAtIndex(index)
            if child is not None:
                children.append(child)
        return children

    def _find(self, root, role, name, depth=12):
        """The first accessible below root with that role and name, or None."""
        stack = [(root, 0)]
        while stack:
            accessible, level = stack.pop()
            if accessible.getRoleName() == role and accessible.name == name:
                return accessible
            if level < depth:
                stack.extend((child, level + 1) for child in reversed(self._children(accessible)))
        return None

    def _look(self, what, look, timeout):
        """Polls look() until it returns an accessible; a bus call that fails
        (OBS busy, a widget going away) counts as not yet."""
        def attempt():
            try:
                return look()
            except self.errors:
                return None
        try:
            return wait_until(what, attempt, timeout, interval=0.2)
        except Failure:
            raise Failure("no %s (looked for %.0f s)" % (what, timeout))

    def _at_once(self, what, container, role, name, timeout):
        """Looks in a container that is there: a full walk that misses the
        widget fails at once; only failing bus calls are tried again."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                found = self._find(container, role, name)
                if found is None:
                    raise Failure("no %s" % what)
                return found
            except self.errors as error:
                if time.monotonic() > deadline:
                    raise Failure("no %s: the accessibility bus failed (%s)" % (what, error))
                time.sleep(0.2)

    def application(self, timeout):
        def look():
            # The bus is the session's own: OBS is the one application on it,
            # whatever name a wrapper (valgrind) left it.
            apps = self._children(self.pyatspi.Registry.getDesktop(0))
            named = [app for app in apps if app.name == APPLICATION]
            return (named or (apps if len(apps) == 1 else [None]))[0]
        return self._look("application %r on the accessibility bus" % APPLICATION, look, timeout)

    def main_window(self, timeout):
        deadline = time.monotonic() + timeout

        def look():
            app = self.application(max(0.1, deadline - time.monotonic()))
            return next((w for w in self._children(app) if w.getRoleName() == "frame" and w.name.startswith("OBS ")),
                        None)
        return self._look("OBS main window", look, timeout)

    def top_level(self, role, name, timeout):
        """A top-level window of OBS (a dock is one, docked or floating)."""
        deadline = time.monotonic() + timeout

        def look():
            app = self.application(max(0.1, deadline - time.monotonic()))
            return next((w for w in self._children(app) if w.getRoleName() == role and w.name == name), None)
        return self._look("%s %r in the OBS window" % (role, name), look, timeout)

    def find_all(self, role, within, timeout=30):
        """Every accessible with that role below `within`, in one walk; only
        failing bus calls (OBS busy, a widget going away) are tried again."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                found, stack = [], [within]
                while stack:
                    accessible = stack.pop()
                    if accessible.getRoleName() == role:
                        found.append(accessible)
                    stack.extend(self._children(accessible))
                return found
            except self.errors as error:
                if time.monotonic() > deadline:
                    raise Failure("no walk through %r: the accessibility bus failed (%s)" % (within.name, error))
                time.sleep(0.2)

    def showing(self, accessible):
        return accessible.getState().contains(self.pyatspi.STATE_SHOWING)

    def text_fields(self, within):
        """The text fields (line edits) below `within`, as (accessible, text)
        pairs in the order of the widget tree: the dock's fields have no
        names of their own (their labels name the row), so tests tell them
        apart by what they hold."""
        fields = []
        stack = [within]
        while stack:
            accessible = stack.pop()
            if accessible.getRoleName() in ("text", "password text"):
                fields.append((accessible, accessible.queryText().getText(0, -1)))
            stack.extend(reversed(self._children(accessible)))
        return fields

    def extents(self, accessible):
        """x, y, width and height of a widget on the screen."""
        box = accessible.queryComponent().getExtents(self.pyatspi.DESKTOP_COORDS)
        return box.x, box.y, box.width, box.height

    # ---- acting ---------------------------------------------------------------

    def _do(self, accessible, what, action="Press"):
        actions = accessible.queryAction()
        names = [actions.getName(i) for i in range(actions.nActions)]
        if action not in names:
            raise Failure("%s has no action %r (only %s)" % (what, action, names))
        if not accessible.getState().contains(self.pyatspi.STATE_ENABLED):
            raise Failure("%s is disabled" % what)
        actions.doAction(names.index(action))

    def open_dock(self, title, timeout):
        """Shows the dock through OBS's Docks menu unless it shows already;
        returns its frame once it is on the screen."""
        deadline = time.monotonic() + timeout
        left = lambda: max(0.1, deadline - time.monotonic())  # noqa: E731
        window = self.main_window(left())
        docks = self._look("menu item 'Docks' in the OBS window",
                           lambda: self._find(window, "menu item", "Docks", depth=3), left())
        item_what = "menu item %r in OBS's Docks menu" % title
        item = self._at_once(item_what, docks, "menu item", title, left())
        dock = self.top_level("frame", title, left())
        if not self.showing(dock):
            self._do(item, item_what)
        wait_until("the dock %r on the screen" % title, lambda: self.showing(dock), left(), interval=0.2)
        return dock

    def set_text(self, field, text):
        """Replaces what a text field holds, as the accessibility bridge lets
        a screen reader's user do (the field's textChanged, no Return)."""
        if not field.queryEditableText().setTextContents(text):
            raise Failure("the field took no text %r" % text)

    def toggle(self, role, name, timeout, within):
        """Toggles the checkable widget (a check box, a checkable group)
        with that role and accessible name in `within`, an accessible."""
        what = "%s %r in %r" % (role, name, within.name)
        self._do(self._at_once(what, within, role, name, timeout), what, action="Toggle")

    def press_button(self, name, timeout, within=None):
        """Presses the button with that accessible name, in `within` (an
        accessible) or anywhere in OBS's windows."""
        what = "button %r in %s" % (name, "%r" % within.name if within is not None else "the OBS window")
        if within is not None:
            button = self._at_once(what, within, "button", name, timeout)
        else:
            deadline = time.monotonic() + timeout
            button = self._look(what, lambda: self._find(self.application(max(0.1, deadline - time.monotonic())),
                                                         "button", name), timeout)
        self._do(button, what)
