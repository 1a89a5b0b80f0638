"""Starts the OBS of the build root with the plug-in in a private
configuration, on the user's display or on a virtual one, prints the SRTLA
address for the sending app, saves a screenshot of the OBS window with the
dock, and keeps OBS running until Ctrl+C.

    python3 scripts/run_obs.py BUILD_DIR RUN_DIR
"""

import os
import signal
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "obs"))
from obs_session import LOAD_LINE, ObsError, ObsSession, udp_ports_bound, wait_until  # noqa: E402


def lan_address():
    """The address other machines on the network reach this one at: the source
    address the system would pick for an outside destination (nothing is sent)."""
    probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        probe.connect(("192.0.2.1", 9))
        return probe.getsockname()[0]
    except OSError:
        return "127.0.0.1"
    finally:
        probe.close()


def main():
    build_dir, run_dir = sys.argv[1], sys.argv[2]
    user_display = os.environ.get("DISPLAY") or None
    stop = []
    signal.signal(signal.SIGINT, lambda *_: stop.append(True))
    signal.signal(signal.SIGTERM, lambda *_: stop.append(True))

    # On the virtual display the dock is opened through the Docks menu,
    # found over the accessibility bus.
    with ObsSession(run_dir, fresh=False, display=user_display, accessibility=not user_display) as obs:
        obs.install_plugin(build_dir, "obs_plugin")
        obs.start()
        obs.wait_for_log(LOAD_LINE, timeout=30)
        print("OBS %s is running with the plug-in (log: %s)" % (
            "on your display" if user_display else "on the virtual display " + obs.display, obs.log_path()))
        settings = obs.read_settings("Tavirel", "SRTLA OBS Plugin")
        port = int(settings.get("listenPort") or 5000)
        print("In the sending app enter: srtla://%s:%d/%s" % (lan_address(), port, settings.get("streamId") or "live"))
        print("  (from outside your network: your public address instead, with UDP %d forwarded)" % port)
        if settings.get("statsEnabled", "true") == "true":
            print("Statistics page (for NOALBS and other bitrate switchers): http://127.0.0.1:%d/stats"
                  % int(settings.get("statsPort") or 8181))
        if user_display:
            print("Open the dock through Docks > Tavirel SRTLA Receiver.")
        else:
            try:
                obs.open_dock()
            except ObsError as e:
                print("The dock could not be opened: %s" % e)
        if settings.get("autoStart", "true") == "true":
            # The dock starts the receiver a moment after OBS loads it: the
            # screenshot shows it running.
            try:
                wait_until("the receiver on UDP %d" % port, lambda: port in udp_ports_bound(), 10)
            except ObsError:
                print("The receiver is not listening on UDP %d: the dock's log says why." % port)
        screenshot = os.path.join(obs.work_dir, "obs-window.png")
        obs.save_window_screenshot(screenshot)
        print("Screenshot of the OBS window: %s" % screenshot)
        print("Ctrl+C quits OBS.")
        while not stop and obs.obs.poll() is None:
            time.sleep(0.2)
        if obs.obs.poll() is None:
            status = obs.quit()
            print("OBS quit with status %s" % status)


if __name__ == "__main__":
    main()
