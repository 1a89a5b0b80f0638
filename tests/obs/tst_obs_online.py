#!/usr/bin/env python3
"""The online requests of the plug-in inside a real OBS Studio 30 under Xvfb,
against the loopback HTTPS service of tests/online (run in this process).

OBS loads the test build of the module (install component
test_online_plugin): the plug-in itself, but with the transport that follows
TAVIREL_TEST_SERVER_BASE_URL and trusts TAVIREL_TEST_CA_FILE. The dock is
opened through OBS's Docks menu and "IP ermitteln" pressed with XTest clicks;
obs-websocket cannot press widgets.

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
import configparser
import os
import re
import subprocess
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
sys.path.insert(0, os.path.join(here, "..", "online"))
from https_test_service import Service  # noqa: E402
import obs_session  # noqa: E402
from obs_session import ObsError, ObsSession, wait_until  # noqa: E402
from x11_input import Input  # noqa: E402

LOAD_LINE = "[Tavirel SRTLA] Plugin 0.9.2 wird geladen"
UNLOAD_LINE = "[Tavirel SRTLA] Plugin sicher entladen"
DOCK_TITLE = "Tavirel SRTLA Receiver"
PROBE_TARGET = "/scripted/api/network_probe.php"
# Where OBS 30 draws its "Docks" menu on the virtual display; the plug-in's
# dock is its last entry.
DOCKS_MENU = (144, 12)
# "IP ermitteln" in the floating dock, from the dock window's top right
# corner (the layout is fixed; the fonts are the build root's).
QUERY_BUTTON_FROM_TOP_RIGHT = (-80, 254)


def check(condition, message):
    if not condition:
        raise ObsError(message)


def show_dock(obs, slow=1.0):
    """Opens the dock through the Docks menu; new docks start hidden."""
    with Input(obs.display) as pointer:
        pointer.click(*DOCKS_MENU, pause=1.0 * slow)
        pointer.press("Up", pause=0.3 * slow)
        pointer.press("Return", pause=1.5 * slow)


def dock_window(obs):
    """The floating dock's (x, y, width, height) on the screen, or None."""
    info = subprocess.run(["xwininfo", "-display", obs.display, "-name", DOCK_TITLE],
                          capture_output=True, text=True).stdout
    values = {}
    for key in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height"):
        match = re.search(r"%s:\s+(-?\d+)" % key, info)
        if not match:
            return None
        values[key] = int(match.group(1))
    return (values["Absolute upper-left X"], values["Absolute upper-left Y"], values["Width"], values["Height"])


def press_query_button(obs, timeout=10):
    x, y, width, _ = wait_until("the dock's window", lambda: dock_window(obs), timeout)
    dx, dy = QUERY_BUTTON_FROM_TOP_RIGHT
    with Input(obs.display) as pointer:
        pointer.click(x + width + dx, y + dy)


def stored_settings(obs):
    path = os.path.join(obs.config_home, "Tavirel", "SRTLA OBS Plugin.conf")
    parser = configparser.ConfigParser(interpolation=None)
    parser.optionxform = str
    parser.read(path, encoding="utf-8")
    return dict(parser["General"]) if parser.has_section("General") else {}


def probe_requests(service):
    return [r for r in list(service.requests) if r.get("target") == PROBE_TARGET]


def start_obs(obs, args, service, slow=1.0):
    os.environ["TAVIREL_TEST_SERVER_BASE_URL"] = service.base_url() + "/scripted"
    os.environ["TAVIREL_TEST_CA_FILE"] = service.ca_file
    obs.install_plugin(args.build_dir, "test_online_plugin")
    # Nothing of the receiver runs: no port, no media source.
    obs.write_settings("Tavirel", "SRTLA OBS Plugin", "[General]\nautoStart=false\nautoSource=false\n")
    obs.start(timeout=60 * slow)
    obs.wait_for_log(LOAD_LINE, timeout=30 * slow)
    obs.wait_for_log("Switched to scene", timeout=30 * slow)
    time.sleep(slow - 1.0)
    show_dock(obs, slow)
    wait_until("the dock's window", lambda: dock_window(obs), 10 * slow)


def quit_cleanly(obs, within):
    started = time.monotonic()
    status = obs.quit(timeout=max(60, 2 * within))
    took = time.monotonic() - started
    log = obs.log_lines()
    check(any(UNLOAD_LINE in line for line in log), "no %r in the OBS log" % UNLOAD_LINE)
    unload_at = max(i for i, line in enumerate(log) if UNLOAD_LINE in line)
    check(log and "Number of memory leaks: 0" in log[-1],
          "OBS did not finish its shut-down (last line %r)" % (log[-1] if log else None))
    check(unload_at < len(log) - 1, "unload line after the end of the shut-down")
    check(status == 0, "OBS exited with status %s" % status)
    check(took < within, "OBS took %.1f s to quit" % took)
    print("OBS quit with status 0 in %.1f s, the unload line in its log" % took)


def case_probe(obs, args, service):
    service.scripted = (200, 0, b'{"ok": true, "ip": " 198.51.100.23 "}')
    start_obs(obs, args, service)
    check("publicHost" not in stored_settings(obs) or stored_settings(obs)["publicHost"] == "",
          "an address is stored before the probe")
    press_query_button(obs)
    wait_until("the probe at the service", lambda: probe_requests(service), 10)
    request = probe_requests(service)[0]
    check(request["method"] == "POST", "the probe used %s" % request["method"])
    check(request["body"] == '{"action":"ip"}', "the probe sent %r" % request["body"])
    headers = {k.lower(): v for k, v in request["headers"]}
    check(headers.get("user-agent") == "Tavirel-OBS-Plugin/0.8.7", "user agent %r" % headers.get("user-agent"))
    wait_until("publicHost stored", lambda: stored_settings(obs).get("publicHost") == "198.51.100.23", 10)
    print("stored publicHost: %s" % stored_settings(obs)["publicHost"])
    time.sleep(0.5)
    screenshot = os.path.join(obs.work_dir, "obs-window-probe.png")
    obs.save_window_screenshot(screenshot)
    print("screenshot of the dock after the probe: %s" % screenshot)
    check(len(probe_requests(service)) == 1, "the button sent %d probes" % len(probe_requests(service)))
    quit_cleanly(obs, within=30)


def case_quit_during_request(obs, args, service):
    service.scripted = (200, -1, b"")
    start_obs(obs, args, service)
    press_query_button(obs)
    wait_until("the probe at the service", lambda: probe_requests(service), 10)
    # The request now waits for an answer that never comes; unless the unload
    # step ends it, it still runs in the module's code after unload, and
    # OBS 30 (which keeps modules mapped) waits at exit until its 8 s receive
    # time-out is over. Quitting must neither crash nor take that long.
    quit_cleanly(obs, within=4)
    check(stored_settings(obs).get("publicHost", "") == "", "an address was stored")


# A frame of the plug-in's own code in a valgrind stack.
OUR_FRAME = re.compile(r"TavirelDock|SrtlaEngine|tavirel::|signal_file::|obs_module_\w+ \(|tavirel-srtla\.so")
MEMCHECK_ERROR = re.compile(r"^(Invalid (read|write|free)|Mismatched free|Use of uninitialised|"
                            r"Conditional jump or move depends on uninitialised|Syscall param)")


def memcheck_errors_in_our_code(log_path):
    """The records of a memcheck log whose own stack (not the stack of a
    free or an allocation it refers to) runs through the plug-in."""
    found = []
    record, own_stack = [], False
    with open(log_path, encoding="utf-8", errors="replace") as f:
        lines = [re.sub(r"^==\d+== ?", "", line.rstrip("\n")) for line in f]
    for line in lines + [""]:
        if MEMCHECK_ERROR.match(line):
            record, own_stack = [line], True
            continue
        if not record:
            continue
        if not line.strip():
            if any(OUR_FRAME.search(l) for l in record):
                found.append("\n".join(record))
            record = []
            continue
        if not line.strip().startswith(("at ", "by ")):
            own_stack = False  # "Address ... free'd" and its stack follow
        if own_stack:
            record.append(line)
    return found


def case_unload_under_valgrind(obs, args, service):
    slow = 6.0
    wrapper = os.path.join(obs.work_dir, "obs-under-valgrind")
    logs = os.path.join(obs.work_dir, "memcheck-%p.log")
    with open(wrapper, "w", encoding="utf-8") as f:
        f.write("#!/bin/sh\nexec valgrind --tool=memcheck --leak-check=no --error-limit=no "
                "--num-callers=30 --log-file=%s obs \"$@\"\n" % logs)
    os.chmod(wrapper, 0o755)
    obs_session.OBS_PROGRAM = wrapper
    service.scripted = (200, -1, b"")
    start_obs(obs, args, service, slow)
    press_query_button(obs, timeout=60)
    wait_until("the probe at the service", lambda: probe_requests(service), 60)
    quit_cleanly(obs, within=120)
    # The wrapper execs valgrind, so OBS's own process has the pid we started;
    # its forks write logs of their own.
    main_log = os.path.join(obs.work_dir, "memcheck-%d.log" % obs.obs.pid)
    with open(main_log, encoding="utf-8", errors="replace") as f:
        summary = [line.strip() for line in f if "ERROR SUMMARY" in line]
    check(summary, "memcheck did not finish %s" % main_log)
    print("memcheck: %s (%s)" % (summary[-1], main_log))
    errors = memcheck_errors_in_our_code(main_log)
    for error in errors:
        print(error)
        print("--")
    check(not errors, "%d memcheck errors in the plug-in's code" % len(errors))


CASES = {"probe": case_probe, "quit_during_request": case_quit_during_request,
         "unload_under_valgrind": case_unload_under_valgrind}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--case", required=True, choices=sorted(CASES))
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--work-dir", required=True)
    args = parser.parse_args()
    with ObsSession(args.work_dir) as obs:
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
