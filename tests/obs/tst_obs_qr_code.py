#!/usr/bin/env python3
"""The app's address as a QR code in a real OBS Studio 30 under Xvfb: the
dock's button "QR-Code", pressed through OBS's accessibility bridge, opens
the window "QR-Code für die IRL-App"; a screenshot of the screen, read with
zbarimg (Debian's zbar-tools), holds the address field's text, read through
the same bridge, and a Moblin link that imports it. Typed over while the
window is open, the host shows in a new code. The window's picture goes to
the work folder (qr-code-window.png) and, with --readme-picture, there too.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import urllib.parse

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
from obs_session import LOAD_LINE, check, crop_png, run_in_session, wait_until  # noqa: E402

WINDOW_TITLE = "QR-Code für die IRL-App"
LINK_PREFIX = "moblin://?"
FIRST_HOST, FIRST_ADDRESS = "203.0.113.7", "srtla://203.0.113.7:5000/live"
SECOND_HOST, SECOND_ADDRESS = "2001:db8::20", "srtla://[2001:db8::20]:5000/live"


def decoded(path):
    """Every QR code zbarimg finds in a picture, sorted."""
    result = subprocess.run(["zbarimg", "-q", "--raw", path], stdout=subprocess.PIPE, timeout=60)
    return sorted(line for line in result.stdout.decode("utf-8").split("\n") if line)


def imported_url(link):
    check(link.startswith(LINK_PREFIX), "not a Moblin link: %r" % link)
    streams = json.loads(urllib.parse.unquote(link[len(LINK_PREFIX):]))["streams"]
    check(len(streams) == 1, "the link imports %d streams" % len(streams))
    return streams[0]["url"]


def field_holding(widgets, dock, predicate, what):
    fields = [field for field, text in widgets.text_fields(dock) if predicate(text)]
    check(len(fields) == 1, "%d fields hold %s" % (len(fields), what))
    return fields[0]


def app_address(widgets, dock):
    field = field_holding(widgets, dock, lambda text: text.startswith("srtla://"), "the app's address")
    return field.queryText().getText(0, -1)


def codes_on_screen(obs, name, address):
    """The screen's codes once they show the address: the address and a
    Moblin link to it. Returns the screenshot's path."""
    path = os.path.join(obs.work_dir, name)

    def shown():
        obs.save_window_screenshot(path)
        codes = decoded(path)
        return codes if len(codes) == 2 and codes[1] == address else None
    codes = wait_until("the codes of %s on the screen" % address, shown, 10, interval=0.5)
    check(imported_url(codes[0]) == address, "the Moblin link imports %r" % imported_url(codes[0]))
    print("decoded from the screen: %s" % codes)
    return path


def run(obs, args):
    obs.install_plugin(args.build_dir, "obs_plugin")
    obs.write_settings("Tavirel", "SRTLA OBS Plugin",
                       "[General]\nautoStart=false\nautoSource=false\nstatsEnabled=false\npublicHost=%s\n"
                       % FIRST_HOST)
    obs.start()
    obs.wait_for_log(LOAD_LINE)
    obs.wait_for_log("Switched to scene")
    widgets = obs.widgets()
    dock = obs.open_dock()
    widgets.toggle("check box", "Verbindungsadressen", 10, dock)
    wait_until("the app's address in the dock", lambda: app_address(widgets, dock) == FIRST_ADDRESS, 10)

    obs.press_button("QR-Code", within=dock)
    window = widgets.top_level("dialog", WINDOW_TITLE, 10)
    wait_until("the window %r on the screen" % WINDOW_TITLE, lambda: widgets.showing(window), 10)
    first = codes_on_screen(obs, "screen-first.png", app_address(widgets, dock))
    picture = os.path.join(obs.work_dir, "qr-code-window.png")
    crop_png(first, widgets.extents(window), picture)
    check(FIRST_ADDRESS in decoded(picture), "the window's own picture decodes to %s" % decoded(picture))
    if args.readme_picture:
        shutil.copyfile(picture, args.readme_picture)
        print("README picture: %s" % args.readme_picture)

    # The host typed over while the window stays open.
    host = field_holding(widgets, dock, lambda text: text == FIRST_HOST, "the host")
    widgets.set_text(host, SECOND_HOST)
    wait_until("the new address in the dock", lambda: app_address(widgets, dock) == SECOND_ADDRESS, 10)
    check(widgets.showing(window), "the window closed when the address changed")
    codes_on_screen(obs, "screen-second.png", app_address(widgets, dock))
    obs.quit_cleanly(within=30)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--work-dir", required=True)
    parser.add_argument("--readme-picture", help="where the window's picture goes for the README as well")
    args = parser.parse_args()
    run_in_session(args.work_dir, lambda obs: run(obs, args), accessibility=True)


if __name__ == "__main__":
    main()
