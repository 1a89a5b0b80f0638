#!/usr/bin/env python3
"""The online requests of the plug-in inside a real OBS Studio 30 under Xvfb,
against the loopback HTTPS service of tests/online (run in this process).

OBS loads the test build of the module (install component
test_online_plugin): the plug-in itself, but with the transport that follows
TAVIREL_TEST_SERVER_BASE_URL and trusts TAVIREL_TEST_CA_FILE. The dock is
opened through OBS's Docks menu and "IP ermitteln" pressed, both found by
their accessible names (obs_widgets.py); obs-websocket cannot press widgets.

Cases (one per CTest test, --case NAME):

probe                  The service answers with an address: it arrives as the
                       stored "publicHost", trimmed; the request on the wire
                       is the probe's; a screenshot of the window is kept;
                       OBS quits cleanly.
quit_during_request    The service never answers: OBS quits while the
                       request runs, promptly and cleanly, with the unload
                       line at the end of its shut-down.
unload_under_valgrind  The same under valgrind's memcheck: no invalid access
                       or use of an uninitialised value in the plug-in's own
                       code, the unload step included (OBS 30 has destroyed
                       the dock by then).
"""

import argparse
import os
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
sys.path.insert(0, os.path.join(here, "..", "online"))
from https_test_service import Service  # noqa: E402
import memcheck  # noqa: E402
from obs_session import LOAD_LINE, ObsError, ObsSession, check, version, wait_until  # noqa: E402

PROBE_TARGET = "/scripted/api/network_probe.php"
QUERY_BUTTON = "IP ermitteln"
USER_AGENT = version("TAVIREL_USER_AGENT")


def stored_settings(obs):
    return obs.read_settings("Tavirel", "SRTLA OBS Plugin")


def probe_requests(service):
    return [r for r in list(service.requests) if r.get("target") == PROBE_TARGET]


def start_obs(obs, args, service, slow=1.0):
    """OBS with the test build of the plug-in and its dock on the screen;
    returns the dock's accessible frame. slow stretches the deadlines."""
    os.environ["TAVIREL_TEST_SERVER_BASE_URL"] = service.base_url() + "/scripted"
    os.environ["TAVIREL_TEST_CA_FILE"] = service.ca_file
    obs.install_plugin(args.build_dir, "test_online_plugin")
    # Nothing of the receiver runs: no port, no media source.
    obs.write_settings("Tavirel", "SRTLA OBS Plugin", "[General]\nautoStart=false\nautoSource=false\n")
    obs.start(timeout=60 * slow)
    obs.wait_for_log(LOAD_LINE, timeout=30 * slow)
    obs.wait_for_log("Switched to scene", timeout=30 * slow)
    started = time.monotonic()
    dock = obs.open_dock(timeout=30 * slow)
    print("dock on the screen after %.1f s" % (time.monotonic() - started))
    return dock


def press_query_button(obs, dock, slow=1.0):
    obs.press_button(QUERY_BUTTON, timeout=10 * slow, within=dock)


def case_probe(obs, args, service):
    service.scripted = (200, 0, b'{"ok": true, "ip": " 198.51.100.23 "}')
    dock = start_obs(obs, args, service)
    check("publicHost" not in stored_settings(obs) or stored_settings(obs)["publicHost"] == "",
          "an address is stored before the probe")
    press_query_button(obs, dock)
    wait_until("the probe at the service", lambda: probe_requests(service), 10)
    request = probe_requests(service)[0]
    check(request["method"] == "POST", "the probe used %s" % request["method"])
    check(request["body"] == '{"action":"ip"}', "the probe sent %r" % request["body"])
    headers = {k.lower(): v for k, v in request["headers"]}
    check(headers.get("user-agent") == USER_AGENT, "user agent %r" % headers.get("user-agent"))
    wait_until("publicHost stored", lambda: stored_settings(obs).get("publicHost") == "198.51.100.23", 10)
    print("stored publicHost: %s" % stored_settings(obs)["publicHost"])
    screenshot = os.path.join(obs.work_dir, "obs-window-probe.png")
    obs.save_window_screenshot(screenshot)
    print("screenshot of the dock after the probe: %s" % screenshot)
    check(len(probe_requests(service)) == 1, "the button sent %d probes" % len(probe_requests(service)))
    obs.quit_cleanly(within=30)


def case_quit_during_request(obs, args, service):
    service.scripted = (200, -1, b"")
    dock = start_obs(obs, args, service)
    press_query_button(obs, dock)
    wait_until("the probe at the service", lambda: probe_requests(service), 10)
    # The request now waits for an answer that never comes; unless the unload
    # step ends it, it still runs in the module's code after unload, and
    # OBS 30 (which keeps modules mapped) waits at exit until its 8 s receive
    # time-out is over. Quitting must neither crash nor take that long.
    obs.quit_cleanly(within=4)
    check(stored_settings(obs).get("publicHost", "") == "", "an address was stored")


def case_unload_under_valgrind(obs, args, service):
    slow = 6.0
    memcheck.start_under_memcheck(obs)
    service.scripted = (200, -1, b"")
    dock = start_obs(obs, args, service, slow)
    press_query_button(obs, dock, slow)
    wait_until("the probe at the service", lambda: probe_requests(service), 60)
    obs.quit_cleanly(within=120)
    memcheck.check_our_code(obs)


CASES = {"probe": case_probe, "quit_during_request": case_quit_during_request,
         "unload_under_valgrind": case_unload_under_valgrind}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--case", required=True, choices=sorted(CASES))
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--work-dir", required=True)
    args = parser.parse_args()
    with ObsSession(args.work_dir, accessibility=True) as obs:
        service = Service(os.path.join(obs.work_dir, "service")).start()
        try:
            CASES[args.case](obs, args, service)
        except ObsError as e:
            print("FAIL: %s" % e)
            print("(work folder kept: %s)" % obs.work_dir)
            raise SystemExit(1)
        finally:
            service.stop()
    print("PASS")


if __name__ == "__main__":
    main()
