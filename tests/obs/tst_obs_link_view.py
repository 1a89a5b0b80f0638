#!/usr/bin/env python3
"""The dock's link view in a real OBS Studio under Xvfb, during a real
3-link stream (ffmpeg's testsrc2 through tavirel-srtla-bridge over
127.0.0.2, .3 and .4 into the plug-in's receiver and its media source).

The view, scrolled into sight in the dock through OBS's accessibility
bridge as a user scrolls, tells each link's figures in its accessible
description. Read through the bridge, they agree with the statistics page
within a tick: the same links, bitrates and shares, round trips within a
few milliseconds (the page's go on with every ACKACK, the view's are its
tick's), and each link's address one of the bridge's. A screenshot of the
dock then goes to the work folder (dock-link-view.png) and, with
--readme-picture, there too.
"""

import argparse
import os
import re
import shutil
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
from obs_session import ObsError, check, crop_png, run_in_session, wait_until  # noqa: E402
from srtla_sender import LINKS  # noqa: E402
from tst_obs_failover import Sender, publisher, start_obs  # noqa: E402

VIEW_NAME = "Links des Streams"
LINK_LINE = re.compile(r"^Link (\d+) · (\S+):(\d+): ([\d,]+ (?:Mbit|kbit)/s), (\d+|–) ms, (\d+) %$")
# The page's round trip moves with each ACKACK; the view's is its tick's.
RTT_TOLERANCE_MS = 3
AGREE_WITHIN_S = 10.0


def bitrate_text(kbps):
    """The page's bitrate as the view and the overlay write it."""
    return ("%.1f Mbit/s" % (kbps / 1000.0)).replace(".", ",") if kbps >= 1000 else "%d kbit/s" % kbps


def view_lines(view):
    return view.description.split("\n")


def shown_links(lines):
    """{link number: (host, bitrate text, rtt ms or None, share %)} from the
    view's lines; the total's line first."""
    links = {}
    for line in lines[1:]:
        match = LINK_LINE.match(line)
        check(match is not None, "the view says %r" % line)
        number, host, _port, bitrate, rtt, share = match.groups()
        links[int(number)] = (host, bitrate, None if rtt == "–" else int(rtt), int(share))
    return links


def disagreement(lines, entry):
    """Why the view's lines do not tell the page's publisher, or None."""
    if lines[0] != "Gesamt: %s" % bitrate_text(entry["bitrate"]):
        return "total %r, page %d kbit/s" % (lines[0], entry["bitrate"])
    shown = shown_links(lines)
    if sorted(shown) != sorted(link["link"] for link in entry["links"]):
        return "links %s, page %s" % (sorted(shown), [link["link"] for link in entry["links"]])
    for link in entry["links"]:
        host, bitrate, rtt, share = shown[link["link"]]
        if bitrate != bitrate_text(link["bitrate"]) or share != round(link["share"] * 100):
            return "link %d: %s %d %%, page %d kbit/s %.3f" % (link["link"], bitrate, share, link["bitrate"],
                                                              link["share"])
        if rtt is None or abs(rtt - link["rtt"]) > RTT_TOLERANCE_MS:
            return "link %d: RTT %s ms, page %.2f ms" % (link["link"], rtt, link["rtt"])
    return None


def streaming(entry):
    return (entry is not None and len(entry["links"]) == len(LINKS)
            and all(link["bitrate"] > 0 and link["rtt"] >= 0 for link in entry["links"]))


def scroll_to_bottom(widgets, dock):
    """Moves the dock's vertical scroll bar to its end, as a user scrolls
    down to the last box."""
    bars = [bar for bar in widgets.find_all("scroll bar", dock) if widgets.showing(bar)]
    vertical = [bar for bar in bars if widgets.extents(bar)[3] > widgets.extents(bar)[2]]
    for bar in vertical:
        value = bar.queryValue()
        value.currentValue = value.maximumValue


def inside(box, outer):
    x, y, width, height = box
    ox, oy, owidth, oheight = outer
    return x >= ox and y >= oy and x + width <= ox + owidth and y + height <= oy + oheight


def run(obs, args):
    start_obs(obs, args)
    sender = Sender(obs, args.bridge)
    try:
        sender.start()

        def live():
            sender.keep_calling()
            return publisher(obs) if streaming(publisher(obs)) else None
        wait_until("three links with their round trips on the statistics page", live, 40, interval=0.5)

        widgets = obs.widgets()
        dock = obs.open_dock()
        view = widgets._at_once("the link view %r" % VIEW_NAME, dock, "filler", VIEW_NAME, 10)
        scroll_to_bottom(widgets, dock)
        wait_until("the link view in sight in the dock",
                   lambda: widgets.showing(view) and inside(widgets.extents(view), widgets.extents(dock)), 10)

        # The page between two looks at the view: one of them has the
        # page's tick, unless a tick came between each look.
        deadline = time.monotonic() + AGREE_WITHIN_S
        while True:
            sender.keep_calling()
            before = view_lines(view)
            entry = publisher(obs)
            after = view_lines(view)
            check(streaming(entry), "the stream left the page: %r" % entry)
            reasons = [disagreement(lines, entry) for lines in (before, after)]
            if None in reasons:
                agreeing = before if reasons[0] is None else after
                break
            if time.monotonic() > deadline:
                raise ObsError("the view never agreed with the page: %s; view %r" % (reasons, after))
            time.sleep(0.3)
        hosts = sorted(host for host, _, _, _ in shown_links(agreeing).values())
        check(hosts == sorted(LINKS), "the view names the links %s, the bridge sends from %s" % (hosts, LINKS))
        print("the view agrees with the page: %s" % " | ".join(agreeing))

        screen = os.path.join(obs.work_dir, "screen.png")
        obs.save_window_screenshot(screen)
        picture = os.path.join(obs.work_dir, "dock-link-view.png")
        crop_png(screen, widgets.extents(dock), picture)
        print("screenshot of the dock: %s" % picture)
        if args.readme_picture:
            shutil.copyfile(picture, args.readme_picture)
            print("README picture: %s" % args.readme_picture)
        obs.quit_cleanly(opened_srt=True)
    finally:
        sender.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--work-dir", required=True)
    parser.add_argument("--bridge", required=True)
    parser.add_argument("--readme-picture", help="where the dock's picture goes for the README as well")
    args = parser.parse_args()
    run_in_session(args.work_dir, lambda obs: run(obs, args), accessibility=True)


if __name__ == "__main__":
    main()
