"""OBS under valgrind's memcheck, and the memcheck errors in the plug-in's
own code: invalid accesses at unload show nowhere else, because OBS keeps
its modules mapped and freed memory stays readable."""

import os
import re

import obs_session
from obs_session import check

# A frame of the plug-in's own code in a valgrind stack. A jump to an
# invalid address counts as ours too: it is what a thread of the plug-in
# does when it runs on after OBS unloaded the module, and its stack then
# names no function.
OUR_FRAME = re.compile(r"TavirelDock|SrtlaEngine|ObsWebsocketVendor|ObsLogSink|LogRateLimit|RateLimitedLog|tavirel::|"
                       r"signal_file::|SignalFileWriter|file_replace::|stats_vendor::|obs_module_\w+ \(|tavirel-srtla\.so|"
                       r"PortMapper|MappingWorker|portmap::|Jump to the invalid address")
MEMCHECK_ERROR = re.compile(r"^(Invalid (read|write|free)|Mismatched free|Use of uninitialised|"
                            r"Conditional jump or move depends on uninitialised|Syscall param|"
                            r"Jump to the invalid address|Process terminating with default action)")


def start_under_memcheck(obs):
    """Makes the session's next start() run OBS under memcheck."""
    wrapper = os.path.join(obs.work_dir, "obs-under-valgrind")
    logs = os.path.join(obs.work_dir, "memcheck-%p.log")
    with open(wrapper, "w", encoding="utf-8") as f:
        f.write("#!/bin/sh\nexec valgrind --tool=memcheck --leak-check=no --error-limit=no "
                "--num-callers=30 --log-file=%s obs \"$@\"\n" % logs)
    os.chmod(wrapper, 0o755)
    obs_session.OBS_PROGRAM = wrapper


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


def check_our_code(obs):
    """After OBS quit: its memcheck log finished, without an error in the
    plug-in's code."""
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
