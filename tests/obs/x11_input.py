"""Clicks and key presses into an X display through the XTest extension (libXtst), for
driving OBS's menus where obs-websocket has no request."""

import ctypes
import ctypes.util
import time

_x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
_xtst = ctypes.CDLL(ctypes.util.find_library("Xtst") or "libXtst.so.6")
_x11.XOpenDisplay.restype = ctypes.c_void_p
_x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
_x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
_x11.XStringToKeysym.restype = ctypes.c_ulong
_x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
_x11.XFlush.argtypes = [ctypes.c_void_p]
_x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
_xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
_xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
_xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]


class Input:
    def __init__(self, display):
        self._display = _x11.XOpenDisplay(display.encode())
        if not self._display:
            raise RuntimeError("cannot open display %s" % display)

    def close(self):
        if self._display:
            _x11.XCloseDisplay(self._display)
            self._display = None

    def _code(self, name):
        code = _x11.XKeysymToKeycode(self._display, _x11.XStringToKeysym(name.encode()))
        if not code:
            raise RuntimeError("no key for %s" % name)
        return code

    def press(self, chord, pause=0.3):
        """Presses a chord such as "alt+d" or "Down" or "Return"."""
        codes = [self._code(name) for name in chord.split("+")]
        for code in codes:
            _xtst.XTestFakeKeyEvent(self._display, code, True, 0)
        for code in reversed(codes):
            _xtst.XTestFakeKeyEvent(self._display, code, False, 0)
        _x11.XFlush(self._display)
        time.sleep(pause)

    def click(self, x, y, pause=0.5):
        """Moves the pointer to x, y on the screen and clicks the left button."""
        _xtst.XTestFakeMotionEvent(self._display, -1, x, y, 0)
        _xtst.XTestFakeButtonEvent(self._display, 1, True, 0)
        _xtst.XTestFakeButtonEvent(self._display, 1, False, 0)
        _x11.XFlush(self._display)
        time.sleep(pause)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
