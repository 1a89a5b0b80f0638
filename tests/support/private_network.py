"""A network namespace of the test's own, with loopback alone: where lab
traffic (forged sources, floods) may go, and nowhere else.

    problem = private_network.problem()     # None inside such a namespace
    private_network.enter(argv)             # this program again, inside one

enter() replaces the process (its pid stays, so CTest's time-out still
reaches it) with `unshare -n`, which brings loopback up and runs argv again;
the namespace ends with the last process in it. Needs CAP_SYS_ADMIN, which
scripts/in-root keeps.
"""

import fcntl
import os
import socket
import struct

SIOCGIFFLAGS, IFF_UP = 0x8913, 0x1
# Set for the program run again, so that a namespace that still fails the
# check stops it instead of nesting another one.
ENTERED = "TAVIREL_PRIVATE_NETWORK"


def _interface_up(name):
    probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        answer = fcntl.ioctl(probe, SIOCGIFFLAGS, struct.pack("16sH14x", name.encode()[:15], 0))
    finally:
        probe.close()
    return bool(struct.unpack("16sH14x", answer)[1] & IFF_UP)


def _machine_namespace():
    """The machine's network namespace: that of process 1, or where that is
    not readable (a sandbox may hide it), that of the oldest ancestor that
    is."""
    try:
        return os.readlink("/proc/1/ns/net")
    except OSError:
        pass
    found, pid = None, os.getpid()
    while pid > 1:
        try:
            found = os.readlink("/proc/%d/ns/net" % pid)
            with open("/proc/%d/stat" % pid, encoding="ascii") as f:
                pid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            break
    return found


def problem():
    """None inside a namespace other than the machine's with only loopback
    up; else what is wrong, in words."""
    try:
        own = os.readlink("/proc/self/ns/net")
    except OSError as error:
        return "cannot tell the network namespace (%s)" % error
    if own == _machine_namespace():
        return "in the machine's own network namespace"
    # if_nameindex and the ioctl ask the kernel about this process's
    # namespace; /sys may show another one's.
    up = sorted(name for _, name in socket.if_nameindex() if _interface_up(name))
    if up != ["lo"]:
        return "interfaces up here: %s, not loopback alone" % (", ".join(up) or "none")
    return None


def enter(argv):
    """Runs argv (a program and its arguments) in place of this process,
    inside a new network namespace with loopback up. Returns only when
    already inside one; raises when a namespace entered still fails."""
    found = problem()
    if found is None:
        return
    if os.environ.get(ENTERED):
        raise RuntimeError("a network namespace of our own, yet %s" % found)
    os.environ[ENTERED] = "1"
    os.execvp("unshare", ["unshare", "--net", "sh", "-c", 'ip link set lo up && exec "$0" "$@"'] + list(argv))
