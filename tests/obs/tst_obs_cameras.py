#!/usr/bin/env python3
"""A further camera's media source inside a real OBS Studio 30 under Xvfb.

The settings store is seeded with free ports of the test's own and one
further camera, cam2, on a port of its own. Then, in one session:

created   OBS starts with the plug-in: "Tavirel SRTLA" and "Tavirel SRTLA
          cam2" in the current scene, each an ffmpeg_source with exactly the
          four settings, each listening on its own port.
repaired  cam2's settings changed by hand (obs-websocket's SetInputSettings):
          the dock's "Quelle reparieren" gives it its four settings back.
removed   cam2 removed with its "Entfernen" button: gone from the store; its
          source stays in the scene, and the next repair, which brings the
          dock's own source back (changed by hand too), leaves what the user
          set in cam2's alone.
libsrt    the libsrt OBS mapped (/proc/PID/maps) is named in the log; a
          1.5.4, which closes every SRT source with any one of them, brings
          the warning line and the hint in the folded "Weitere Kameras" box
          while cam2 is there, and the hint goes with cam2. Any other
          version: neither, at any time.
The dock's own source keeps its four settings throughout; OBS quits cleanly.
"""

import argparse
import configparser
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from obs_session import (LIBSRT_CLOSING_ALL, LOAD_LINE, PLUGIN_SETTINGS, check, run_in_session,  # noqa: E402
                         udp_ports_bound, wait_until)
from loopback import free_udp_port_pair, free_udp_ports  # noqa: E402
from tst_obs_plugin import SOURCE, current_scene, scene_source_names  # noqa: E402

CAMERA = "cam2"
CAMERA_SOURCE = SOURCE + " " + CAMERA
REPAIR_BUTTON = "Quelle reparieren"
CAMERAS_GROUP = "Weitere Kameras"
REMOVE_BUTTON = "Entfernen"
# What the plug-in says of OBS's libsrt.
LIBSRT_LINE = "[Tavirel SRTLA] OBS | libsrt %s"
LIBSRT_WARNING = ("[Tavirel SRTLA] OBS | libsrt %s in diesem OBS: schließt eine SRT-Quelle, brechen alle anderen "
                  "mit ab. Für mehrere Kameras OBS aktualisieren")
LIBSRT_HINT = ("Diese OBS-Version enthält libsrt %s: startet ein Handy neu, setzen alle Kameras kurz aus. "
               "Ein OBS-Update behebt das.")
# What a user might set by hand: another address, and the source closing
# when hidden.
BY_HAND = {"input": "srt://127.0.0.1:1?mode=caller", "close_when_inactive": True, "restart_on_activate": False}


def expected_settings(port):
    return {"input": "srt://127.0.0.1:%d?mode=listener&latency=2000000&lossmaxttl=40" % port,
            "is_local_file": False, "restart_on_activate": True, "close_when_inactive": False}


def input_settings(obs, name):
    response = obs.request("GetInputSettings", inputName=name)
    check(response["inputKind"] == "ffmpeg_source", "%r is of kind %r" % (name, response["inputKind"]))
    return response["inputSettings"]


def check_settings(obs, name, expected):
    settings = input_settings(obs, name)
    check(settings == expected, "%r has %r, expected %r" % (name, settings, expected))


def stored_camera_keys(obs):
    """The [cameras] section of the plug-in's store, as the dock left it."""
    parser = configparser.ConfigParser(interpolation=None)
    parser.optionxform = str
    parser.read(os.path.join(obs.config_home, PLUGIN_SETTINGS[0], PLUGIN_SETTINGS[1] + ".conf"), encoding="utf-8")
    return dict(parser["cameras"]) if parser.has_section("cameras") else {}


def libsrt_lines(obs):
    return [line for line in obs.log_lines() if "[Tavirel SRTLA] OBS | libsrt " in line]


def libsrt_hint_showing(obs, dock):
    """The hint on a faulty libsrt, if one shows in the dock; None if none."""
    hints = [label for label in obs.widgets().find_all("label", dock) if label.name.startswith("Diese OBS-Version")]
    return next((label.name for label in hints if obs.widgets().showing(label)), None)


def run(obs, args):
    listen_port = free_udp_port_pair(2)
    target_port = listen_port + 2
    camera_port = next(p for p in free_udp_ports(3) if p not in (listen_port, target_port))
    obs.write_settings(*PLUGIN_SETTINGS,
                       "[General]\nlistenPort=%d\ntargetPort=%d\n\n[cameras]\n1\\port=%d\n1\\streamId=%s\nsize=1\n"
                       % (listen_port, target_port, camera_port, CAMERA))
    obs.install_plugin(args.build_dir, "obs_plugin")
    started = time.monotonic()
    obs.start()
    obs.wait_for_log(LOAD_LINE)
    # libobs's libavformat maps it before any module loads.
    versions = obs.libsrt_versions()
    check(versions, "OBS mapped no libsrt")
    faulty = versions & LIBSRT_CLOSING_ALL
    version = min(faulty) if faulty else min(versions)
    print("OBS mapped libsrt %s" % ", ".join(sorted(versions)))
    obs.wait_for_log(LIBSRT_LINE % version)
    # Both lines come from one step at load.
    lines = libsrt_lines(obs)
    expected = [LIBSRT_LINE % version] + ([LIBSRT_WARNING % version] if faulty else [])
    check([line[line.index("[Tavirel SRTLA]"):] for line in lines] == expected,
          "libsrt lines %r, expected %r" % (lines, expected))

    # created: both sources, placed once each, listening on their own ports.
    scene = current_scene(obs)
    wait_until("both sources in scene %r" % scene,
               lambda: {SOURCE, CAMERA_SOURCE} <= set(scene_source_names(obs, scene)), 20)
    print("both sources in scene %r after %.1f s" % (scene, time.monotonic() - started))
    names = scene_source_names(obs, scene)
    check(names.count(SOURCE) == 1 and names.count(CAMERA_SOURCE) == 1, "sources placed more than once: %r" % names)
    main_expected = expected_settings(target_port)
    camera_expected = expected_settings(camera_port)
    check_settings(obs, SOURCE, main_expected)
    check_settings(obs, CAMERA_SOURCE, camera_expected)
    wait_until("UDP %d (the dock's source) and %d (cam2's) bound" % (target_port, camera_port),
               lambda: {target_port, camera_port} <= udp_ports_bound(), 20)
    wait_until("UDP %d (the receiver) bound" % listen_port, lambda: listen_port in udp_ports_bound(), 20)

    # repaired: the dock's button, as a user presses it.
    obs.request("SetInputSettings", inputName=CAMERA_SOURCE, inputSettings=BY_HAND, overlay=True)
    check(input_settings(obs, CAMERA_SOURCE)["input"] == BY_HAND["input"], "the change by hand did not take")
    dock = obs.open_dock()
    # In the folded box: a user with cameras sees it at once.
    hint = libsrt_hint_showing(obs, dock)
    check(hint == (LIBSRT_HINT % version if faulty else None), "the dock shows the libsrt hint %r" % hint)
    print("libsrt %s: %s" % (version, "warning line and hint in the folded box" if faulty else "no warning, no hint"))
    obs.press_button(REPAIR_BUTTON, within=dock)
    wait_until("cam2's four settings back", lambda: input_settings(obs, CAMERA_SOURCE) == camera_expected, 10)
    check_settings(obs, SOURCE, main_expected)
    print("cam2's source repaired: %s" % input_settings(obs, CAMERA_SOURCE)["input"])

    # removed: the camera goes, its source stays as the user leaves it.
    obs.widgets().toggle("check box", CAMERAS_GROUP, 10, dock)
    obs.press_button(REMOVE_BUTTON, within=dock)
    wait_until("cam2 gone from the store", lambda: not stored_camera_keys(obs), 10)
    check(libsrt_hint_showing(obs, dock) is None, "the libsrt hint still shows without cameras")
    check(len(libsrt_lines(obs)) == len(expected), "libsrt lines after the removal: %r" % libsrt_lines(obs))
    for name in (CAMERA_SOURCE, SOURCE):
        obs.request("SetInputSettings", inputName=name, inputSettings=BY_HAND, overlay=True)
    by_hand = input_settings(obs, CAMERA_SOURCE)
    obs.press_button(REPAIR_BUTTON, within=dock)
    # The dock's own source back shows the repair has run.
    wait_until("the dock's own source repaired", lambda: input_settings(obs, SOURCE) == main_expected, 10)
    check(input_settings(obs, CAMERA_SOURCE) == by_hand, "the removed camera's source was changed")
    names = scene_source_names(obs, current_scene(obs))
    check(CAMERA_SOURCE in names, "the removed camera's source left the scene: %r" % names)
    check_settings(obs, SOURCE, main_expected)
    print("cam2 removed: its source still in the scene with the user's settings")
    obs.quit_cleanly(opened_srt=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--work-dir", required=True)
    args = parser.parse_args()
    run_in_session(args.work_dir, lambda obs: run(obs, args), accessibility=True)


if __name__ == "__main__":
    main()
