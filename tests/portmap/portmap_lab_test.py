#!/usr/bin/env python3
"""The headless receiver opens its port on a real router daemon (miniupnpd
with nftables) in network namespaces of the test's own (router_lab.py),
one case per run:

  upnp         UPnP IGD v2: the port forwarded and an IPv6 pinhole; real SRT
               from the phone through our bridge to the router's public
               address until the listener in the PC has the stream, and
               over IPv6 through the pinhole when the receiver listens on
               IPv6; after the stop the router forwards nothing any more
  pmp_pcp      a router with NAT-PMP and PCP only (UPnP off)
  taken        the port already forwarded to another machine: refused
  no_router    nobody answers
  carrier_nat  the router sits behind carrier-grade NAT
  short_lease  a 4-second lease, renewed while the receiver runs
  late_router  the router comes 10 s after the receiver: mapped without a restart
  restart_upnp the UPnP router loses power and comes back on another HTTP port
  restart_pmp_pcp  the same with NAT-PMP and PCP only, and a quick restart
               that only the epoch tells
  dropped_renewal  the router drops NAT-PMP/PCP around the renewal at half
               lease: renewed again well before the lease ends
  new_address  the PC's IPv4 address changes: the forwarding follows it
  stale_mapping  our own permanent entry for another address of the PC is
               in the router already: replaced, not refused
  pcp_link_local  the PC's IPv6 route goes via the router's link-local
               address: the PCP pinhole opens all the same
  dock         the dock (tst_dock_router, offscreen) with the UPnP router
  dock_carrier_nat  the dock behind carrier-grade NAT
  dock_public_address  the router comes back under a new public address:
               the IP / Domain field follows it where the router filled it
  obs          real OBS in the PC (obs_in_lab.py): the port open with OBS, a
               moving picture from the phone, the port gone after the unload

Prints the figures: seconds from the start to the port being open, and to
the stream over IPv4 (and IPv6); after a change on the router or the LAN,
seconds from it to the port being mapped again (the receiver's line and the
router's rules).
"""

import argparse
import os
import re
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import router_lab  # noqa: E402
from driver import Failure, check, wait_until  # noqa: E402
from router_lab import PC, PHONE, ROUTER  # noqa: E402

LISTEN_PORT = 5000
SRT_PORT = 5002
BRIDGE_PORT = 6000
PCP_PORT = 5351  # NAT-PMP's too
LATENCY_US = 1000000

FORWARDED = r"^NETZWERK \| Router: UDP %d weitergeleitet \((UPnP|NAT-PMP|PCP)\), von außen erreichbar unter (\S+):%d$"
PINHOLE = r"^NETZWERK \| IPv6: UDP %d am Router freigegeben, erreichbar unter \[(\S+)\]:%d$"
REMOVED = r"^NETZWERK \| Router-Freigabe für UDP %d entfernt$"
NO_PUBLIC = (r"^NETZWERK \| Keine öffentliche IPv4-Adresse \(Carrier-NAT oder DS-Lite\): in der App die "
             r"IPv6-Adresse oder einen DynDNS-Namen verwenden$")
NO_ROUTER = r"^NETZWERK \| Kein Router mit UPnP, NAT-PMP oder PCP gefunden: UDP %d am Router von Hand weiterleiten$"
# The router's public address after the provider's forced reconnect.
OTHER_PUBLIC = "203.0.113.4"
REFUSED = r"^NETZWERK \| Router lehnt die Weiterleitung von UDP %d ab: (.+)$"
LOST = r"^NETZWERK \| Router: Weiterleitung von UDP %d verloren \((.+)\), neuer Versuch läuft$"
LOST6 = r"^NETZWERK \| IPv6: Freigabe von UDP %d verloren \((.+)\), neuer Versuch läuft$"
LOSS_REASONS = ("Router antwortet nicht", "Router neu gestartet", "Eintrag fehlt am Router",
                "PC hat jetzt die Adresse %s" % router_lab.PC_OTHER_ADDRESS)
# What says a family's mapping is lost, and what says it is there again.
FAMILIES = {"IPv4": (LOST % LISTEN_PORT, FORWARDED % (LISTEN_PORT, LISTEN_PORT)),
            "IPv6": (LOST6 % LISTEN_PORT, PINHOLE % (LISTEN_PORT, LISTEN_PORT))}
# How soon the port must be mapped again after the router came back.
REMAPPED_WITHIN = 10
# How long before a lease's end a renewal that the router dropped must have
# come again.
RENEWAL_MARGIN = 3


def start_receiver(lab, args, extra=()):
    receiver = lab.start(PC, "receiver", [args.receiver, "--listen-port", str(LISTEN_PORT), "--srt-port",
                                          str(SRT_PORT), "--map-port"] + list(extra))
    receiver.wait_for_line(r"^START \|", 10)
    return receiver, time.monotonic()


def said(receiver, pattern, since=0):
    """The receiver's lines from index `since` on that match pattern."""
    return [line for line in receiver.lines()[since:] if re.match(pattern, line)]


def stop_receiver(receiver):
    receiver.proc.send_signal(signal.SIGINT)
    line = receiver.wait_for_line(REMOVED % LISTEN_PORT, 10)
    check(receiver.wait(10) == 0, "the receiver did not end cleanly after SIGINT")
    return line


def stream(lab, args, receiver_endpoint, links, name="ipv4"):
    """ffmpeg in the phone -> bridge (a link per address) -> the router's
    public side -> receiver -> SRT listener in the PC; seconds until the
    listener has written stream data."""
    out_ts = os.path.join(lab.work_dir, "out-%s.ts" % name)
    listener = lab.start(PC, "listener-" + name, [
        "ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "info", "-y",
        # Writes as soon as the stream is there, not after 5 s of probing.
        "-probesize", "65536", "-analyzeduration", "500000", "-i",
        "srt://127.0.0.1:%d?mode=listener&latency=%d&listen_timeout=60000000" % (SRT_PORT, LATENCY_US),
        "-c", "copy", "-f", "mpegts", out_ts])
    time.sleep(0.5)
    bridge = lab.start(PHONE, "bridge-" + name, [args.bridge, "--srt-port", str(BRIDGE_PORT), "--receiver",
                                                 receiver_endpoint, "--links", ",".join(links)])
    bridge.wait_for_line(r"^bridge: all %d links registered$" % len(links), 20)
    started = time.monotonic()
    caller = lab.start(PHONE, "caller-" + name, [
        "ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "warning", "-re",
        "-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25", "-t", "30",
        "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "25", "-b:v", "1M",
        "-f", "mpegts", "srt://127.0.0.1:%d?mode=caller&latency=%d&pkt_size=1316" % (BRIDGE_PORT, LATENCY_US)])
    def written(size):
        return lambda: os.path.exists(out_ts) and os.path.getsize(out_ts) >= size or not listener.alive()

    wait_until("the first stream data in the PC's SRT listener", written(1), 40)
    first = time.monotonic() - started
    # A stream, not a stray packet: about a second of the 1 Mbit/s picture.
    wait_until("100 kB of stream in the PC's SRT listener", written(100000), 40)
    check(listener.alive() or os.path.getsize(out_ts) >= 100000, "the SRT listener ended; see listener.log")
    for child in (caller, bridge, listener):
        lab.end(child)
    return first


def take_port_for_another_machine(lab):
    """Another machine (the PC's second address) holds the port over UPnP
    already."""
    status = lab.add_port_mapping(LISTEN_PORT, router_lab.PC_OTHER_ADDRESS, "other", 3600)
    check(status == 200, "the other machine's mapping failed: HTTP %d" % status)


def listens_on_ipv6(lab):
    """Whether the receiver in the PC has an IPv6 socket on the port."""
    table = lab.run(PC, ["cat", "/proc/net/udp6"])
    return any(line.split()[1].endswith(":%04X" % LISTEN_PORT) for line in table.splitlines()[1:] if line.split())


def opened_both_ways(lab, args, protocol, upnp=True, daemon_epoch=False):
    """Starts the router and the receiver; checks the forwarding over
    `protocol` and the IPv6 pinhole, in the lines and in the router's rules.
    Returns the receiver and the seconds from its start to the forwarded
    port and to the pinhole."""
    lab.start_stun()
    lab.start_miniupnpd(upnp=upnp, min_lifetime=2, daemon_epoch=daemon_epoch)
    receiver, started = start_receiver(lab, args)
    forwarded = receiver.wait_for_line(FORWARDED % (LISTEN_PORT, LISTEN_PORT), 15)
    opened = time.monotonic() - started
    m = re.match(FORWARDED % (LISTEN_PORT, LISTEN_PORT), forwarded)
    check(m.group(1) == protocol and m.group(2) == router_lab.ROUTER_PUBLIC, "unexpected line: " + forwarded)
    check(lab.forwarded_rules(LISTEN_PORT), "the router has no forwarding rule for UDP %d" % LISTEN_PORT)
    pinhole = receiver.wait_for_line(PINHOLE % (LISTEN_PORT, LISTEN_PORT), 15)
    pinhole_opened = time.monotonic() - started
    check(router_lab.PC_ADDRESS6 in pinhole, "unexpected line: " + pinhole)
    check(lab.pinhole_rules(LISTEN_PORT), "the router has no IPv6 pinhole for UDP %d" % LISTEN_PORT)
    return receiver, opened, pinhole_opened


def stopped_and_gone(lab, receiver):
    stop_receiver(receiver)
    check(not lab.forwarded_rules(LISTEN_PORT), "the router still forwards UDP %d after the stop" % LISTEN_PORT)
    check(not lab.pinhole_rules(LISTEN_PORT), "the router still has the pinhole after the stop")


def case_upnp(lab, args):
    receiver, opened, _ = opened_both_ways(lab, args, "UPnP")
    seconds = stream(lab, args, "%s:%d" % (router_lab.ROUTER_PUBLIC, LISTEN_PORT), router_lab.PHONE_ADDRESSES)
    print("lab: UPnP: port open %.2f s after the start; stream over IPv4 %.2f s after the caller's start "
          "(SRT latency 1 s)" % (opened, seconds))
    if not listens_on_ipv6(lab):
        print("lab: IPv6 pinhole opened; no stream over IPv6 (this receiver listens on IPv4 only)")
    else:
        seconds6 = stream(lab, args, "[%s]:%d" % (router_lab.PC_ADDRESS6, LISTEN_PORT), [router_lab.PHONE_ADDRESS6],
                          "ipv6")
        print("lab: stream over IPv6 through the pinhole %.2f s after the caller's start" % seconds6)
    stopped_and_gone(lab, receiver)


def case_pmp_pcp(lab, args):
    receiver, opened, _ = opened_both_ways(lab, args, "NAT-PMP", upnp=False)
    stopped_and_gone(lab, receiver)
    print("lab: NAT-PMP: port open %.2f s after the start; IPv6 pinhole over PCP" % opened)


def case_taken(lab, args):
    lab.start_stun()
    lab.start_miniupnpd()
    take_port_for_another_machine(lab)
    receiver, started = start_receiver(lab, args)
    line = receiver.wait_for_line(REFUSED % LISTEN_PORT, 15)
    check("718" in line, "expected UPnP's conflict (718): " + line)
    check(not said(receiver, FORWARDED % (LISTEN_PORT, LISTEN_PORT)), "the receiver claims the port")
    print("lab: refused after %.2f s: %s" % (time.monotonic() - started, line))


def case_no_router(lab, args):
    receiver, started = start_receiver(lab, args)
    # UPnP, NAT-PMP and PCP are asked at the same time: about 2 s.
    receiver.wait_for_line(NO_ROUTER % LISTEN_PORT, 3)
    print("lab: no router: said so %.2f s after the start" % (time.monotonic() - started))
    receiver.proc.send_signal(signal.SIGINT)
    check(receiver.wait(10) == 0, "the receiver did not end cleanly after SIGINT")
    check(not said(receiver, REMOVED % LISTEN_PORT), "the receiver removed a mapping it never had")


def case_carrier_nat(lab, args):
    lab.start_stun()
    lab.start_miniupnpd()
    receiver, started = start_receiver(lab, args)
    receiver.wait_for_line(NO_PUBLIC, 15)
    print("lab: carrier NAT: said so %.2f s after the start" % (time.monotonic() - started))
    check(not said(receiver, FORWARDED % (LISTEN_PORT, LISTEN_PORT)),
          "the receiver claims a forwarding behind carrier NAT")


def lease_expiry(lab):
    """The expiry time of the receiver's mapping in miniupnpd's lease file."""
    lease = lab.lease(LISTEN_PORT)
    return lease[1] if lease else None


def case_short_lease(lab, args):
    lab.start_stun()
    lab.start_miniupnpd()
    receiver, _ = start_receiver(lab, args, ["--map-lease", "4"])
    receiver.wait_for_line(FORWARDED % (LISTEN_PORT, LISTEN_PORT), 15)
    first = wait_until("the mapping in the router's lease file", lambda: lease_expiry(lab), 10)
    # Three leases long: without renewals miniupnpd would have dropped it.
    later = wait_until("a renewal moving the lease on by 6 s", lambda: (lease_expiry(lab) or 0) >= first + 6
                       and lease_expiry(lab), 20)
    time.sleep(2)
    check(lab.forwarded_rules(LISTEN_PORT), "the mapping lapsed although the receiver runs")
    stop_receiver(receiver)
    print("lab: short lease: expiry moved from %d to %d while running" % (first, later))


# ---- the router or the LAN changes while the receiver runs -------------------

def seconds_until_mapped(lab, receiver, since, changed, within, families=("IPv4", "IPv6"),
                         client=router_lab.PC_ADDRESS):
    """Seconds from `changed` (time.monotonic()) until each family counts as
    mapped again: its line after the receiver's line `since`, and the
    router's rules for it (IPv4 forwarded to `client`). Fails unless both
    come within `within` seconds of `changed`."""
    rules = {"IPv4": lambda: client in lab.forwarded_to(LISTEN_PORT), "IPv6": lambda: lab.pinhole_rules(LISTEN_PORT)}
    seen = {}

    def look():
        for family in families:
            if family not in seen and said(receiver, FAMILIES[family][1], since) and rules[family]():
                seen[family] = time.monotonic() - changed
        return len(seen) == len(families)

    try:
        wait_until("the port mapped again", look, max(0, changed + within - time.monotonic()), interval=0.2)
    except Failure:
        raise Failure("not mapped again within %d s (back: %s; IPv4 forwarded to %s, IPv6 pinhole rules %s); "
                      "the receiver said meanwhile: %s"
                      % (within, seen or "nothing", sorted(lab.forwarded_to(LISTEN_PORT)) or "nobody",
                         len(lab.pinhole_rules(LISTEN_PORT)), receiver.lines()[since:]))
    for family in families:
        check(seen[family] <= within, "%s mapped again only %.2f s after the change" % (family, seen[family]))
    return [seen[family] for family in families]


def losses(receiver, since, families=("IPv4", "IPv6")):
    """The reasons the receiver gave for the lost mappings after its line
    `since`: one line per family, before the line that says it is back."""
    reasons = []
    for family in families:
        lost, back = FAMILIES[family]
        lines = receiver.lines()[since:]
        until = next((i for i, line in enumerate(lines) if re.match(back, line)), len(lines))
        found = [re.match(lost, line).group(1) for line in lines[:until] if re.match(lost, line)]
        check(len(found) == 1, "%s: expected one line on the lost mapping before it was back, got %s" % (family, found))
        check(found[0] in LOSS_REASONS, "%s: unknown reason %r" % (family, found[0]))
        reasons.append(found[0])
    return reasons


def router_restarted(lab, receiver, away, upnp, http_port=router_lab.ROUTER_HTTP_PORT):
    """Cuts the router's power, leaves it off for `away` seconds and starts
    it again: both families must be mapped again within REMAPPED_WITHIN s of
    miniupnpd being ready. Prints the figures; returns the seconds from the
    power cut to the router being ready."""
    since = len(receiver.lines())
    cut = time.monotonic()
    lab.power_cut()
    time.sleep(max(0, cut + away - time.monotonic()))
    lab.start_miniupnpd(upnp=upnp, min_lifetime=2, http_port=http_port, daemon_epoch=True)
    ready = time.monotonic()
    forward, pinhole = seconds_until_mapped(lab, receiver, since, ready, REMAPPED_WITHIN)
    reasons = losses(receiver, since)
    protocol = re.match(FAMILIES["IPv4"][1], said(receiver, FAMILIES["IPv4"][1], since)[0]).group(1)
    print("lab: router away %.1f s (power cut to ready); forwarded again (%s) %.2f s and pinhole %.2f s after "
          "it was ready; lost: %s" % (ready - cut, protocol, forward, pinhole, " / ".join(reasons)))
    return ready - cut


def case_late_router(lab, args):
    receiver, started = start_receiver(lab, args)
    receiver.wait_for_line(NO_ROUTER % LISTEN_PORT, 20)
    since = len(receiver.lines())
    time.sleep(max(0, started + 10 - time.monotonic()))
    router_started = time.monotonic()
    lab.start_stun()
    lab.start_miniupnpd()
    ready = time.monotonic()
    forward, pinhole = seconds_until_mapped(lab, receiver, since, router_started, 60)
    check(len(said(receiver, NO_ROUTER % LISTEN_PORT)) == 1, "'no router' said more than once: a line per retry")
    print("lab: late router: started %.1f s after the receiver, ready %.2f s later; forwarded %.2f s and pinhole "
          "%.2f s after the router's start, with no Stopp/Start"
          % (router_started - started, ready - router_started, forward, pinhole))
    stopped_and_gone(lab, receiver)


def case_restart_upnp(lab, args):
    receiver, _, _ = opened_both_ways(lab, args, "UPnP", daemon_epoch=True)
    # Long enough for the receiver's checks to find the router gone; back
    # on another HTTP port, so the old control address leads nowhere.
    router_restarted(lab, receiver, 6, upnp=True, http_port=router_lab.ROUTER_HTTP_PORT + 1)
    stopped_and_gone(lab, receiver)


def case_restart_pmp_pcp(lab, args):
    receiver, _, _ = opened_both_ways(lab, args, "NAT-PMP", upnp=False, daemon_epoch=True)
    router_restarted(lab, receiver, 6, upnp=False)
    # Once the receiver has checked the new router (every 5 s), a restart
    # so quick that its checks may all be answered: only the epoch, gone
    # back, says that the router forgot the mapping.
    time.sleep(6)
    away = router_restarted(lab, receiver, 0, upnp=False)
    check(away < 5, "the quick restart took %.1f s" % away)
    stopped_and_gone(lab, receiver)


def case_dropped_renewal(lab, args):
    lab.start_stun()
    lab.start_miniupnpd(upnp=False, min_lifetime=2)
    receiver, _ = start_receiver(lab, args, ["--map-lease", "30"])
    for family in FAMILIES:
        receiver.wait_for_line(FAMILIES[family][1], 15)

    def expiries():
        """Unix times the router's IPv4 mapping and IPv6 pinhole end at
        (miniupnpd grants a pinhole 120 s at least)."""
        lease, lease6 = lab.lease(LISTEN_PORT), lab.lease6(LISTEN_PORT)
        check(lease and lease6, "a mapping is missing from the router's lease files")
        return lease[1], lease6

    def rules_hold(until):
        while time.time() < until:
            check(lab.forwarded_to(LISTEN_PORT) == {router_lab.PC_ADDRESS}, "the IPv4 forwarding lapsed")
            check(lab.pinhole_rules(LISTEN_PORT), "the IPv6 pinhole lapsed")
            time.sleep(0.2)

    first = wait_until("both mappings in the router's lease files", expiries, 10)
    # The renewal is due at half the 30 s lease, 15 s before it ends (looks
    # at the router in between may renew it too). The drop outlasts a look
    # (every 5 s) with all its tries, and leaves the retries 10 s of the
    # first lease.
    drop_from, drop_until = first[0] - 20, first[0] - 10
    rules_hold(drop_from)
    since = len(receiver.lines())
    with lab.router_drops("udp dport %d" % PCP_PORT):
        held = expiries()
        rules_hold(drop_until)
    # Counted as lost, the mappings are made again on the next retries.
    margins = [None, None]

    def renewed():
        now, current = time.time(), expiries()
        for i in (0, 1):
            if margins[i] is None and current[i] > held[i]:
                margins[i] = held[i] - now
        check(lab.forwarded_to(LISTEN_PORT) and lab.pinhole_rules(LISTEN_PORT), "the rules lapsed")
        return None not in margins

    deadline = min(held[0] - RENEWAL_MARGIN, drop_until + REMAPPED_WITHIN)
    try:
        wait_until("the renewals", renewed, max(0, deadline - time.time()), interval=0.2)
    except Failure:
        raise Failure("not renewed within %d s of the drop's end and %d s before the IPv4 lease ended (expiries "
                      "%s, now %s; margins IPv4/IPv6 %s)"
                      % (REMAPPED_WITHIN, RENEWAL_MARGIN, held, expiries(), margins))
    # Past the end of the IPv4 lease the router held: the forwarding stays.
    rules_hold(held[0] + 1)
    reasons = losses(receiver, since)
    print("lab: dropped renewal: NAT-PMP/PCP dropped for 10 s around the renewal at half lease (30 s); renewed "
          "%.1f s (IPv4) and %.1f s (IPv6 pinhole) before the lease ended, the rules never lapsed; lost: %s"
          % (margins[0], margins[1], " / ".join(reasons)))
    stopped_and_gone(lab, receiver)


def case_new_address(lab, args):
    receiver, _, _ = opened_both_ways(lab, args, "UPnP")
    since = len(receiver.lines())
    changed = time.monotonic()
    lab.move_pc_address()
    forward, = seconds_until_mapped(lab, receiver, since, changed, REMAPPED_WITHIN, families=("IPv4",),
                                    client=router_lab.PC_OTHER_ADDRESS)
    check(lab.forwarded_to(LISTEN_PORT) == {router_lab.PC_OTHER_ADDRESS},
          "the router still forwards to the old address: %s" % lab.forwarded_rules(LISTEN_PORT))
    reason, = losses(receiver, since, families=("IPv4",))
    check(reason == "PC hat jetzt die Adresse %s" % router_lab.PC_OTHER_ADDRESS, "lost, but for: " + reason)
    check(not said(receiver, FAMILIES["IPv6"][0], since), "the IPv6 pinhole counted as lost")
    print("lab: new address: the router forwards to %s %.2f s after the PC's address changed; lease: %s"
          % (router_lab.PC_OTHER_ADDRESS, forward, lab.lease(LISTEN_PORT)))
    stopped_and_gone(lab, receiver)


def case_stale_mapping(lab, args):
    lab.start_stun()
    lab.start_miniupnpd()
    # Left by an earlier run while the PC had its other address, for good.
    status = lab.add_port_mapping(LISTEN_PORT, router_lab.PC_OTHER_ADDRESS, "Tavirel SRTLA", 0)
    check(status == 200 and lab.forwarded_to(LISTEN_PORT) == {router_lab.PC_OTHER_ADDRESS},
          "the stale mapping is not in the router (HTTP %d)" % status)
    receiver, started = start_receiver(lab, args)
    forward, = seconds_until_mapped(lab, receiver, 0, started, 15, families=("IPv4",))
    check(lab.forwarded_to(LISTEN_PORT) == {router_lab.PC_ADDRESS},
          "the router still forwards to the stale address: %s" % lab.forwarded_rules(LISTEN_PORT))
    check(not said(receiver, REFUSED % LISTEN_PORT), "refused: %s" % said(receiver, REFUSED % LISTEN_PORT))
    print("lab: stale mapping of ours replaced: forwarded to %s %.2f s after the start; lease: %s"
          % (router_lab.PC_ADDRESS, forward, lab.lease(LISTEN_PORT)))
    stopped_and_gone(lab, receiver)


def case_pcp_link_local(lab, args):
    lab.route_ipv6_via_link_local()
    receiver, opened, pinhole = opened_both_ways(lab, args, "NAT-PMP", upnp=False)
    print("lab: PCP with the router's link-local address as the IPv6 route: pinhole open %.2f s after the start "
          "(forwarded over NAT-PMP after %.2f s)" % (pinhole, opened))
    stopped_and_gone(lab, receiver)


def run_dock_test(lab, args, expect, functions=(), during=None):
    """tst_dock_router in the PC (all its functions, or those named);
    during(dock), if given, acts on the lab while it runs."""
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen", TAVIREL_LAB="pc", TAVIREL_LAB_EXPECT=expect)
    for name in ("DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY"):
        env.pop(name, None)
    dock = lab.start(PC, "dock", [args.dock_test] + list(functions), env=env)
    if during:
        during(dock)
    status = dock.wait(90)
    print("".join("lab:   %s\n" % line for line in dock.lines() if line.startswith(("PASS", "FAIL", "SKIP", "QINFO", "Totals"))
                  or "Loc:" in line), end="")
    check(status == 0, "the dock's test failed (%s); see dock.log" % status)


def case_dock(lab, args):
    lab.start_stun()
    lab.start_miniupnpd()
    run_dock_test(lab, args, "forwarded")
    check(not lab.forwarded_rules(LISTEN_PORT), "the router still forwards UDP %d after the dock" % LISTEN_PORT)


def case_dock_carrier_nat(lab, args):
    lab.start_stun()
    lab.start_miniupnpd()
    run_dock_test(lab, args, "carrier")


def move_public_address(lab, router, old, new):
    """The provider's forced reconnect: the router's WAN address changes,
    and miniupnpd, started again, learns the new one from STUN."""
    lab.end(router)
    # The new address takes over when the old one goes, with the routes.
    lab.run(ROUTER, ["sysctl", "-q", "-w", "net.ipv4.conf.wan0.promote_secondaries=1"])
    lab.ip(ROUTER, "addr", "add", new + "/24", "dev", "wan0")
    lab.ip(ROUTER, "addr", "del", old + "/24", "dev", "wan0")
    return lab.start_miniupnpd()


def case_dock_public_address(lab, args):
    """The dock's IP / Domain field follows a new public address of the
    router when the router filled it, and keeps what the user typed."""
    lab.start_stun()
    router = [lab.start_miniupnpd()]
    addresses = [router_lab.ROUTER_PUBLIC, OTHER_PUBLIC]

    def move_when_asked(dock):
        since = 0
        for row in range(2):
            dock.wait_for_line(r"^lab-dock: move the public address$", 60, since=since)
            since = dock.lines().index("lab-dock: move the public address", since) + 1
            router[0] = move_public_address(lab, router[0], addresses[row % 2], addresses[(row + 1) % 2])

    run_dock_test(lab, args, "new_public_address", ["aFieldTheRouterFilledFollowsIt"], move_when_asked)


def case_obs(lab, args):
    """Real OBS in the PC: the dock opens the port at the receiver's start
    with OBS; the phone streams until OBS shows a moving picture; at OBS's
    exit the unload takes the port back."""
    lab.start_stun()
    lab.start_miniupnpd()
    env = dict(os.environ, TAVIREL_LAB="pc")
    obs = lab.start(PC, "obs", [sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                             "obs_in_lab.py"),
                                "--build-dir", args.build_dir, "--work-dir", os.path.join(lab.work_dir, "obs")],
                    env=env)
    obs.wait_for_line(r"^lab-obs: port open", 90)
    check(lab.forwarded_rules(LISTEN_PORT), "the router has no forwarding rule for UDP %d" % LISTEN_PORT)
    bridge = lab.start(PHONE, "bridge-obs", [args.bridge, "--srt-port", str(BRIDGE_PORT), "--receiver",
                                             "%s:%d" % (router_lab.ROUTER_PUBLIC, LISTEN_PORT),
                                             "--links", ",".join(router_lab.PHONE_ADDRESSES)])
    bridge.wait_for_line(r"^bridge: all 2 links registered$", 20)
    caller_args = [
        "ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "warning", "-re",
        "-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25", "-t", "60",
        "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "25", "-b:v", "1M",
        "-f", "mpegts", "srt://127.0.0.1:%d?mode=caller&latency=2000000&pkt_size=1316" % BRIDGE_PORT]
    callers = [lab.start(PHONE, "caller-obs-0", caller_args)]

    def done():
        # Like a sending app, the caller dials again while the source is
        # not listening yet.
        if not callers[-1].alive():
            check(len(callers) < 8, "ffmpeg could not connect %d times" % len(callers))
            callers.append(lab.start(PHONE, "caller-obs-%d" % len(callers), caller_args))
        return not obs.alive()

    wait_until("OBS to show the stream and quit", done, 120, interval=0.5)
    for line in obs.lines():
        if line.startswith("lab-obs:") or "FAIL" in line or "Error" in line:
            print(line)
    check(obs.proc.returncode == 0, "OBS in the lab failed (%s); see obs.log" % obs.proc.returncode)
    check(not lab.forwarded_rules(LISTEN_PORT), "the router still forwards UDP %d after OBS quit" % LISTEN_PORT)
    print("lab: real OBS: the router's port gone after the unload")


CASES = {"upnp": case_upnp, "pmp_pcp": case_pmp_pcp, "taken": case_taken, "no_router": case_no_router,
         "carrier_nat": case_carrier_nat, "short_lease": case_short_lease, "dock": case_dock,
         "dock_carrier_nat": case_dock_carrier_nat, "dock_public_address": case_dock_public_address,
         "obs": case_obs, "late_router": case_late_router, "restart_upnp": case_restart_upnp,
         "restart_pmp_pcp": case_restart_pmp_pcp, "dropped_renewal": case_dropped_renewal,
         "new_address": case_new_address, "stale_mapping": case_stale_mapping,
         "pcp_link_local": case_pcp_link_local}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--case", required=True, choices=sorted(CASES))
    parser.add_argument("--receiver", required=True)
    parser.add_argument("--bridge", required=True)
    parser.add_argument("--dock-test", required=True)
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--work-dir", required=True)
    args = parser.parse_args()
    tools = ("ffmpeg",) + (("obs", "Xvfb") if args.case == "obs" else ())
    return router_lab.run_case(args.work_dir, tools, lambda lab: CASES[args.case](lab, args),
                               carrier_nat=args.case.endswith("carrier_nat"))


if __name__ == "__main__":
    sys.exit(main())
