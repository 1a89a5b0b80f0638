#!/usr/bin/env python3
"""Real OBS with the plug-in, inside the lab's PC namespace only (started
there by portmap_lab_test.py, TAVIREL_LAB=pc): the dock starts the receiver
with OBS, opens the port on the lab's router, and the source shows the
phone's stream. Prints "lab-obs: port open" when the router line is in the
OBS log, then waits for a moving picture and quits OBS cleanly; the driver
checks that the router forwards nothing after the unload.
"""

import argparse
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "obs"))
from obs_session import LOAD_LINE, PLUGIN_SETTINGS, ObsSession  # noqa: E402
from driver import check, wait_until  # noqa: E402

SOURCE = "Tavirel SRTLA"
FORWARDED = ("[Tavirel SRTLA] NETZWERK | Router: UDP 5000 weitergeleitet (UPnP), von außen erreichbar unter "
             "203.0.113.1:5000")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--work-dir", required=True)
    args = parser.parse_args()
    check(os.environ.get("TAVIREL_LAB") == "pc", "runs only inside the lab's PC namespace")
    with ObsSession(args.work_dir) as obs:
        obs.write_settings(*PLUGIN_SETTINGS, "[General]\nmapPort=true\n")
        obs.install_plugin(args.build_dir, "obs_plugin")
        started = time.monotonic()
        obs.start()
        obs.wait_for_log(LOAD_LINE)
        obs.wait_for_log(FORWARDED, timeout=30)
        print("lab-obs: port open %.2f s after OBS started" % (time.monotonic() - started), flush=True)
        opened = time.monotonic()

        def playing():
            return obs.request("GetMediaInputStatus", inputName=SOURCE)["mediaState"] == "OBS_MEDIA_STATE_PLAYING"

        wait_until("the phone's stream playing in the source", playing, 60, interval=0.5)
        # Playing comes with the connection; the picture, SRT's 2 s latency
        # later. testsrc2's clock makes each picture differ from the last.
        last = [obs.screenshot(SOURCE, 320, 180)[2]]

        def moving():
            now = obs.screenshot(SOURCE, 320, 180)[2]
            moved = now != last[0]
            last[0] = now
            return moved

        wait_until("a moving picture in the source", moving, 30, interval=0.5)
        print("lab-obs: picture %.2f s after the port was open" % (time.monotonic() - opened), flush=True)
        obs.quit_cleanly(opened_srt=True)
    print("lab-obs: passed", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
