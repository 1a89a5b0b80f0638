#!/usr/bin/env python3
"""The overlay page in a real browser, with a real 3-link stream behind it:

ffmpeg (SRT caller, stream id "phone") -> tavirel-srtla-bridge (3 links) ->
tavirel-srtla-receiver --stats-port P --stream-id cam1 -> ffmpeg (SRT
listener); headless Chromium shows http://127.0.0.1:P/overlay, driven over
its DevTools protocol.

Everything runs in a network namespace of the test's own with loopback
alone, so the page could reach nothing else even if it tried; the browser's
own record of requests (Network.requestWillBeSent) shows it does not try.

Checks: a screenshot with a transparent default background shows the total
and three bars and is transparent around them; ?low, ?id pick the banner and
the publisher; the bars' RTT follows a slower way back; a cut link leaves
two bars within 3 s; a stopped stream shows "Kein Signal" within 3 s; no
text on the page names an address or a port of the test; every request
goes to the page's own origin. With --readme-picture, the screenshot over a
frame of the test picture is written there for the README.
"""

import argparse
import base64
import itertools
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import private_network  # noqa: E402
from driver import Child, Failure, check, wait_until  # noqa: E402
import three_link_chain  # noqa: E402
from three_link_chain import CALLER_STREAM_ID, LINKS  # noqa: E402

SKIP = 77
WIDTH, HEIGHT = 800, 600
# What a link cut and a stopped stream may take to show.
REACTION_S = 3.0
RETURN_DELAY_MS = 150
BAR_GREEN = (0x2F, 0xD3, 0x6B)

# Each page the browser shows at once, by its query: what it must show
# while the 3-link stream runs at about 3 Mbit/s.
PAGES = [
    # name, query, links shown, banner "Schwache Verbindung"
    ("default", "", 3, False),
    ("below the threshold", "?low=50000", 3, True),
    ("the caller's stream id", "?id=" + CALLER_STREAM_ID, 3, False),
    ("a publisher that is not there", "?id=nobody", 0, False),
]

# What the page shows, read from its DOM.
READ_PAGE = """JSON.stringify({
  idle: document.body.classList.contains('idle'),
  noSignal: getComputedStyle(document.getElementById('no-signal')).display !== 'none',
  weak: getComputedStyle(document.getElementById('weak')).display !== 'none',
  total: document.getElementById('total').textContent,
  links: Array.from(document.querySelectorAll('#links .link')).map(function (row) {
    return [row.querySelector('.link-name').textContent, row.querySelector('.link-figures').textContent];
  }),
  text: document.body.innerText
})"""


class DevTools:
    """A DevTools session with one browser, over its WebSocket: commands
    answered in turn, events kept for the test to read."""

    def __init__(self, url):
        from websockets.sync.client import connect
        self.socket = connect(url, max_size=None, open_timeout=10)
        self.ids = itertools.count(1)
        self.events = []

    def call(self, method, params=None, session=None, timeout=15):
        ident = next(self.ids)
        message = {"id": ident, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        self.socket.send(json.dumps(message))
        deadline = time.monotonic() + timeout
        while True:
            try:
                reply = json.loads(self.socket.recv(timeout=max(0.1, deadline - time.monotonic())))
            except TimeoutError:
                raise Failure("the browser did not answer %s within %d s" % (method, timeout)) from None
            if reply.get("id") == ident:
                if "error" in reply:
                    raise Failure("%s: %s" % (method, reply["error"]))
                return reply.get("result", {})
            if "method" in reply:
                self.events.append(reply)

    def open_page(self, url):
        """A new tab showing url; returns its session id."""
        target = self.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        session = wait_until("the new tab", lambda: self._attach(target), 10)
        for domain in ("Network", "Page", "Runtime", "Log"):
            self.call(domain + ".enable", session=session)
        self.call("Emulation.setDefaultBackgroundColorOverride", {"color": {"r": 0, "g": 0, "b": 0, "a": 0}},
                  session=session)
        self.call("Page.navigate", {"url": url}, session=session)
        return session

    def _attach(self, target):
        """The session of a tab, or None while the browser does not know it
        yet (it answers createTarget before the tab is listed)."""
        try:
            return self.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        except Failure:
            return None

    def read(self, session):
        result = self.call("Runtime.evaluate", {"expression": READ_PAGE, "returnByValue": True}, session=session)
        value = result.get("result", {}).get("value")
        return json.loads(value) if value else None

    def screenshot(self, session, path):
        data = self.call("Page.captureScreenshot", {"format": "png"}, session=session)["data"]
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))

    def close(self):
        self.socket.close()


def chromium_command(work, profile):
    """Headless Chromium as root, at the browser source's default size."""
    return ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--no-default-browser-check",
            "--hide-scrollbars", "--user-data-dir=" + os.path.join(work, profile),
            "--window-size=%d,%d" % (WIDTH, HEIGHT)]


def rgba_pixels(path):
    """(width, height, bytes of RGBA) of a picture, by ImageMagick."""
    size = subprocess.run(["identify", "-format", "%w %h", path], capture_output=True, text=True, check=True)
    width, height = map(int, size.stdout.split())
    raw = subprocess.run(["convert", path, "-depth", "8", "rgba:-"], capture_output=True, check=True).stdout
    return width, height, raw


def bar_bands(width, height, raw):
    """The horizontal bands of rows holding the bars' green, top to bottom."""
    bands, inside = [], False
    for y in range(height):
        row = raw[y * width * 4:(y + 1) * width * 4]
        green = sum(1 for x in range(0, width * 4, 4)
                    if row[x + 3] > 200 and all(abs(row[x + i] - BAR_GREEN[i]) < 12 for i in range(3)))
        if green >= 4 and not inside:
            bands.append(y)
        inside = green >= 4
    return bands


def transparent_share(raw):
    alphas = raw[3::4]
    return sum(1 for a in alphas if a == 0) / len(alphas)


def test_addresses(receiver, ports):
    """Every address and port of the test: ours, and those the receiver's
    log names for the links."""
    addresses, numbers = set(LINKS) | {"127.0.0.1"}, set(ports)
    for line in receiver.lines():
        for address, port in re.findall(r"(\d+\.\d+\.\d+\.\d+):(\d+)", line):
            addresses.add(address)
            numbers.add(int(port))
    return addresses, numbers


def private_text(text, addresses, ports):
    """What in the page's text names an address or port, or None."""
    found = re.findall(r"\b\d{1,3}(?:\.\d{1,3}){3}\b", text) + [a for a in addresses if a in text]
    found += [str(p) for p in ports if re.search(r"(?<![\d,])%d(?![\d,])" % p, text)]
    return found or None


def run(args):
    work = args.work_dir
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    children = []
    devtools = None
    figures = []
    try:
        chain = three_link_chain.start(args, work, children)
        receiver, bridge, caller = chain.receiver, chain.bridge, chain.caller
        origin = "http://127.0.0.1:%d" % chain.page_port

        # Chromium 156 loses every tab opened over DevTools when started with
        # --default-background-color; the DevTools equivalent is set per tab
        # instead, and the flag is used where it works, for one screenshot.
        browser = Child("chromium", chromium_command(work, "live") + ["--remote-debugging-port=0", "about:blank"],
                        work)
        children.append(browser)
        line = browser.wait_for_line(r"DevTools listening on ws://", 30)
        devtools = DevTools(line.split("listening on ", 1)[1].strip())
        sessions = {name: devtools.open_page(origin + "/overlay" + query) for name, query, _, _ in PAGES}
        default = sessions["default"]

        # Every page as its row says, while the stream runs.
        def as_told():
            for name, _, links, weak in PAGES:
                shown = devtools.read(sessions[name])
                if not shown or len(shown["links"]) != links or shown["weak"] != weak \
                        or shown["noSignal"] != (links == 0):
                    return None
            return True

        try:
            wait_until("every page to show the 3-link stream as its query says", as_told, 30, interval=0.25)
        except Failure:
            for name in sessions:
                print("page %s: %s" % (name, devtools.read(sessions[name])))
            raise
        time.sleep(2.0)  # a few polls more: the figures of a steady stream
        shown = devtools.read(default)
        figures.append("three links: total %r, %r" % (shown["total"], shown["links"]))
        check(re.fullmatch(r"\d+,\d Mbit/s", shown["total"]), "the total %r is not like \"4,2 Mbit/s\""
              % shown["total"])
        for name, figure in shown["links"]:
            check(re.fullmatch(r"Link \d+", name), "a bar is labelled %r" % name)
            check(re.fullmatch(r"(\d+,\d Mbit/s|\d+ kbit/s) \u00b7 \d+ ms", figure),
                  "%s shows %r, not like \"1,4 Mbit/s \u00b7 45 ms\"" % (name, figure))
        names = [name for name, _ in shown["links"]]
        check(names == sorted(names, key=lambda n: int(n.split()[1])), "the bars are not in order: %r" % names)

        # A fresh browser with a transparent default background, as a browser
        # source has, and its screenshot once the page has polled.
        three = os.path.join(work, "overlay-three-links.png")
        shot = subprocess.run(chromium_command(work, "screenshot") + [
            "--default-background-color=00000000", "--virtual-time-budget=3000", "--screenshot=" + three,
            origin + "/overlay"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        check(shot.returncode == 0 and os.path.exists(three), "chromium --screenshot failed (%d)" % shot.returncode)
        width, height, raw = rgba_pixels(three)
        check((width, height) == (WIDTH, HEIGHT), "the screenshot is %dx%d" % (width, height))
        bands = bar_bands(width, height, raw)
        clear = transparent_share(raw)
        figures.append("screenshot: bars at rows %r, %.0f %% of it fully transparent" % (bands, clear * 100))
        check(len(bands) == 3, "the screenshot shows %d bars, not 3 (rows %r)" % (len(bands), bands))
        check(clear > 0.5, "only %.0f %% of the screenshot is transparent" % (clear * 100))
        check(raw[-1] == 0 and raw[3] == 0, "a corner of the screenshot is not transparent")

        # Each bar's RTT is the link's own: 150 ms more on the way back to
        # the caller shows on every bar.
        bridge.send("delay %d\n" % RETURN_DELAY_MS)

        def rtts_up():
            rows = devtools.read(default)["links"]
            rtts = [int(m.group(1)) for m in (re.search(r"(\d+) ms$", f) for _, f in rows) if m]
            return rtts if len(rtts) == 3 and min(rtts) >= 0.7 * RETURN_DELAY_MS else None

        delayed = wait_until("every bar's RTT to rise by %d ms" % RETURN_DELAY_MS, rtts_up, 10, interval=0.25)
        bridge.send("delay 0\n")
        figures.append("return path %d ms late: the bars show RTT %r ms" % (RETURN_DELAY_MS, delayed))

        addresses, ports = test_addresses(receiver, [chain.listen_port, chain.srt_port, chain.bridge_port, chain.page_port])
        texts = [devtools.read(session)["text"] for session in sessions.values()]

        # A link cut: its bar goes, the others keep their places.
        bridge.send("close 1\n")
        cut = time.monotonic()
        def two_bars():
            now_shown = devtools.read(default)
            return now_shown if len(now_shown["links"]) == 2 else None

        after = wait_until("two bars", two_bars, REACTION_S + 2, interval=0.1)
        took_cut = time.monotonic() - cut
        remaining = [name for name, _ in after["links"]]
        figures.append("link cut: two bars (%s) after %.1f s" % (", ".join(remaining), took_cut))
        check(took_cut <= REACTION_S, "two bars showed only %.1f s after the cut" % took_cut)
        check(set(remaining) < set(names) and remaining == [n for n in names if n in remaining],
              "after the cut the bars are %r, before %r" % (remaining, names))
        devtools.screenshot(default, os.path.join(work, "overlay-two-links.png"))
        check(len(bar_bands(*rgba_pixels(os.path.join(work, "overlay-two-links.png")))) == 2,
              "the screenshot after the cut does not show two bars")
        texts.append(after["text"])

        # The stream stops without a word, as an app that lost every link:
        # the listener still holds the connection for seconds.
        stopped = time.monotonic()
        caller.stop(signal.SIGKILL, timeout=5)
        wait_until("\"Kein Signal\"", lambda: devtools.read(default)["noSignal"], REACTION_S + 5, interval=0.1)
        took_stop = time.monotonic() - stopped
        figures.append("stream stopped: \"Kein Signal\" after %.1f s" % took_stop)
        check(took_stop <= REACTION_S, "\"Kein Signal\" showed only %.1f s after the stream stopped" % took_stop)
        idle = devtools.read(default)
        check("Kein Signal" in idle["text"], "the page's text is %r" % idle["text"])
        texts.append(idle["text"])

        for text in texts:
            found = private_text(text, addresses, ports)
            check(found is None, "the page shows %r in %r" % (found, text))

        # Every request the browser made, from its own record.
        devtools.call("Browser.getVersion")
        requests = [e["params"]["request"]["url"] for e in devtools.events
                    if e["method"] == "Network.requestWillBeSent"]
        foreign = [u for u in requests if not u.startswith(origin + "/")]
        complaints = [e["params"]["entry"]["text"] for e in devtools.events if e["method"] == "Log.entryAdded"
                      and "Content Security Policy" in e["params"]["entry"].get("text", "")]
        stats_polls = sum(1 for u in requests if u == origin + "/stats")
        figures.append("%d requests: %d of /overlay, %d of /stats, %d elsewhere"
                       % (len(requests), sum(1 for u in requests if u.startswith(origin + "/overlay")),
                          stats_polls, len(foreign)))
        check(not foreign, "requests to other origins: %r" % foreign[:5])
        check(not complaints, "the page broke its own policy: %r" % complaints[:3])
        check(stats_polls >= 10, "only %d polls of /stats" % stats_polls)

        if args.readme_picture:
            compose_over_scene(three, work, args.readme_picture)
            figures.append("README picture: %s" % args.readme_picture)

        for figure in figures:
            print("e2e: " + figure)
        print("e2e: passed; logs in %s" % work)
        return 0
    finally:
        if devtools is not None:
            devtools.close()
        for child in reversed(children):
            child.close()


def compose_over_scene(overlay, work, target):
    """The overlay over a frame of the test picture the stream carries, at
    the browser source's place and size in a 1280x720 scene."""
    scene = os.path.join(work, "scene.png")
    subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi",
                    "-i", "testsrc2=size=1280x720:rate=30", "-frames:v", "1", scene], check=True)
    os.makedirs(os.path.dirname(os.path.abspath(target)), exist_ok=True)
    subprocess.run(["convert", scene, overlay, "-geometry", "+40+60", "-composite", target], check=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bridge", required=True)
    parser.add_argument("--receiver", required=True)
    parser.add_argument("--work-dir", required=True)
    parser.add_argument("--readme-picture", help="where the overlay over a scene is written")
    args = parser.parse_args()
    for tool in ("ffmpeg", "chromium", "convert"):
        if shutil.which(tool) is None:
            print("skipped: %s is not installed" % tool)
            return SKIP
    private_network.enter([sys.executable] + sys.argv)
    try:
        return run(args)
    except AssertionError as error:
        print("FAIL: %s" % error)
        return 1


if __name__ == "__main__":
    sys.exit(main())
