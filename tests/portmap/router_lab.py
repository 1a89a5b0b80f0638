"""A home line in network namespaces of the test's own, for the receiver's
port mapping: a "phone" on the internet side, a "router" with miniupnpd
(nftables) and a "pc" with the receiver. Optionally a "carrier" between
router and phone that NATs the router's shared address (carrier-grade NAT).

Every command of the lab runs inside one of the lab's own namespaces,
through Lab.command(): it refuses any other. Run from the machine's own
namespace, a UPnP discovery would send SSDP out of its real interface.
Only documentation addresses are used (203.0.113.0/24 internet,
198.51.100.0/24 home LAN, 2001:db8::/32, 100.64.0.0/10 carrier NAT).

Only the standard library, plus tests/support/driver.py.
"""

import contextlib
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from driver import Child, Failure, check, kill, spawn  # noqa: E402

PHONE, ROUTER, PC, CARRIER = "phone", "router", "pc", "carrier"
ROUTER_PUBLIC = "203.0.113.1"
PHONE_ADDRESSES = ["203.0.113.2", "203.0.113.3"]
PC_ADDRESS = "198.51.100.20"
PC_OTHER_ADDRESS = "198.51.100.21"
PC_ADDRESS6 = "2001:db8:2::20"
ROUTER_LAN = "198.51.100.1"
ROUTER_LAN6 = "2001:db8:2::1"
ROUTER_LINK_LOCAL = "fe80::1"
ROUTER_WAN6 = "2001:db8:1::1"
PHONE_ADDRESS6 = "2001:db8:1::2"
ROUTER_HTTP_PORT = 2189
STUN_PORTS = (3478, 3479)
MINIUPNPD_CHAINS = ("miniupnpd", "prerouting_miniupnpd", "postrouting_miniupnpd")

NFT_RULES = """
table inet filter {
  chain prerouting { type nat hook prerouting priority dstnat; policy accept; jump prerouting_miniupnpd; }
  chain postrouting {
    type nat hook postrouting priority srcnat; policy accept;
    jump postrouting_miniupnpd;
    meta nfproto ipv4 oifname "wan0" masquerade;
  }
  chain input { type filter hook input priority filter; policy accept; jump miniupnpd; }
  chain forward {
    type filter hook forward priority filter; policy drop;
    ct state established,related accept;
    iifname "lan0" accept;
    jump miniupnpd;
  }
  chain miniupnpd { }
  chain prerouting_miniupnpd { }
  chain postrouting_miniupnpd { }
}
"""

CARRIER_RULES = """
table ip carrier {
  chain postrouting { type nat hook postrouting priority srcnat; policy accept;
    oifname "wan0" ip saddr 100.64.0.0/10 masquerade; }
}
"""


class Lab:
    """The namespaces, links and daemons of one test; close() removes all
    of them, processes by id first."""

    def __init__(self, work_dir, carrier_nat=False):
        self.work_dir = work_dir
        self.tag = "tvl%d" % os.getpid()
        self.namespaces = []
        self.children = []
        self.carrier_nat = carrier_nat
        self.http_port = ROUTER_HTTP_PORT
        self.miniupnpd = None
        self.miniupnpd_starts = 0
        try:
            self._build()
        except BaseException:
            self.close()
            raise

    # ---- the one way into the lab ------------------------------------------

    def name(self, role):
        return "%s-%s" % (self.tag, role)

    def command(self, role, args):
        """args run inside the lab's namespace `role`; nothing else may run."""
        name = self.name(role)
        if name not in self.namespaces:
            raise Failure("refused: %r is not a namespace of this lab" % role)
        return ["ip", "netns", "exec", name] + list(args)

    def run(self, role, args, timeout=20, check_status=True):
        done = subprocess.run(self.command(role, args), capture_output=True, text=True, timeout=timeout)
        if check_status and done.returncode != 0:
            raise Failure("in %s: %s failed (%d): %s" % (role, " ".join(args), done.returncode, done.stderr.strip()))
        return done.stdout

    def start(self, role, name, args, **options):
        child = Child(name, self.command(role, args), self.work_dir, **options)
        self.children.append(child)
        return child

    def end(self, child):
        """Ends one child of the lab before the others."""
        child.close()
        self.children.remove(child)

    def ip(self, role, *args):
        self.run(role, ["ip"] + list(args))

    # ---- topology -------------------------------------------------------------

    def _add_namespace(self, role):
        name = self.name(role)
        subprocess.run(["ip", "netns", "add", name], check=True, timeout=10)
        self.namespaces.append(name)
        self.ip(role, "link", "set", "lo", "up")

    def _veth(self, role_a, name_a, role_b, name_b):
        # Made inside the first namespace and its peer moved straight into
        # the second: no link ever appears in the machine's own namespace.
        self.ip(role_a, "link", "add", name_a, "type", "veth", "peer", "name", name_b, "netns", self.name(role_b))
        self.ip(role_a, "link", "set", name_a, "up")
        self.ip(role_b, "link", "set", name_b, "up")

    def _build(self):
        roles = [PHONE, ROUTER, PC] + ([CARRIER] if self.carrier_nat else [])
        for role in roles:
            self._add_namespace(role)
        for role in roles:
            self.run(role, ["sysctl", "-q", "-w", "net.ipv6.conf.all.accept_dad=0"])
        self._veth(ROUTER, "lan0", PC, "eth0")
        self.ip(ROUTER, "addr", "add", ROUTER_LAN + "/24", "dev", "lan0")
        self.ip(ROUTER, "addr", "add", ROUTER_LAN6 + "/64", "dev", "lan0", "nodad")
        self.ip(PC, "addr", "add", PC_ADDRESS + "/24", "dev", "eth0")
        self.ip(PC, "addr", "add", PC_OTHER_ADDRESS + "/24", "dev", "eth0")
        self.ip(PC, "addr", "add", PC_ADDRESS6 + "/64", "dev", "eth0", "nodad")
        self.ip(PC, "route", "add", "default", "via", ROUTER_LAN)
        self.ip(PC, "-6", "route", "add", "default", "via", ROUTER_LAN6)
        if self.carrier_nat:
            # router --100.64.0.0/10-- carrier --203.0.113.0/24-- phone
            self._veth(ROUTER, "wan0", CARRIER, "lan0")
            self.ip(ROUTER, "addr", "add", "100.64.0.1/10", "dev", "wan0")
            self.ip(CARRIER, "addr", "add", "100.64.0.2/10", "dev", "lan0")
            self.ip(ROUTER, "route", "add", "default", "via", "100.64.0.2")
            self._veth(CARRIER, "wan0", PHONE, "eth0")
            self.ip(CARRIER, "addr", "add", ROUTER_PUBLIC + "/24", "dev", "wan0")
            self.run(CARRIER, ["sysctl", "-q", "-w", "net.ipv4.ip_forward=1"])
            self._nft(CARRIER, CARRIER_RULES)
        else:
            self._veth(ROUTER, "wan0", PHONE, "eth0")
            self.ip(ROUTER, "addr", "add", ROUTER_PUBLIC + "/24", "dev", "wan0")
            self.ip(ROUTER, "addr", "add", ROUTER_WAN6 + "/64", "dev", "wan0", "nodad")
        for address in PHONE_ADDRESSES:
            self.ip(PHONE, "addr", "add", address + "/24", "dev", "eth0")
        self.ip(PHONE, "addr", "add", PHONE_ADDRESS6 + "/64", "dev", "eth0", "nodad")
        if not self.carrier_nat:
            self.ip(PHONE, "-6", "route", "add", "2001:db8:2::/64", "via", ROUTER_WAN6)
        self.run(ROUTER, ["sysctl", "-q", "-w", "net.ipv4.ip_forward=1"])
        self.run(ROUTER, ["sysctl", "-q", "-w", "net.ipv6.conf.all.forwarding=1"])
        self._nft(ROUTER, NFT_RULES)

    def _nft(self, role, rules):
        done = subprocess.run(self.command(role, ["nft", "-f", "-"]), input=rules, capture_output=True, text=True,
                              timeout=10)
        if done.returncode != 0:
            raise Failure("nft in %s: %s" % (role, done.stderr.strip()))

    # ---- the router's daemons -------------------------------------------------

    def start_stun(self):
        """A STUN server in ns phone: miniupnpd learns its public address
        from it, since it takes documentation addresses for private ones."""
        server = os.path.abspath(__file__)
        child = self.start(PHONE, "stun", [sys.executable, server, "--stun"] + PHONE_ADDRESSES)
        child.wait_for_line(r"^stun: ready$", 10)
        return child

    def start_miniupnpd(self, upnp=True, min_lifetime=120, http_port=ROUTER_HTTP_PORT, daemon_epoch=False):
        """miniupnpd in ns router, waited for until it is ready; each start
        has its own config and log (miniupnpd.log, miniupnpd-2.log, ...).
        daemon_epoch: the epoch NAT-PMP and PCP report counts from the
        daemon's start, not the machine's, so that a restart of the daemon
        is what a router's reboot is."""
        self.http_port = http_port
        self.miniupnpd_starts += 1
        name = "miniupnpd" if self.miniupnpd_starts == 1 else "miniupnpd-%d" % self.miniupnpd_starts
        path = os.path.join(self.work_dir, name + ".conf")
        with open(path, "w", encoding="ascii") as f:
            f.write("\n".join([
                "ext_ifname=wan0", "ext_ifname6=wan0", "listening_ip=lan0",
                "http_port=%d" % http_port,
                "enable_upnp=%s" % ("yes" if upnp else "no"), "enable_natpmp=yes",
                "force_igd_desc_v1=no", "secure_mode=no", "system_uptime=%s" % ("no" if daemon_epoch else "yes"),
                "ext_perform_stun=yes", "ext_stun_host=%s" % PHONE_ADDRESSES[0], "ext_stun_port=%d" % STUN_PORTS[0],
                "min_lifetime=%d" % min_lifetime,
                "lease_file=%s" % self.lease_file(), "lease_file6=%s" % self.lease_file6(),
                "minissdpdsocket=%s" % os.path.join(self.work_dir, "minissdpd.sock"),
                "uuid=3d3a7f5e-5c2b-4a41-9a4e-7b1b5c0d2e11",
                "allow 1024-65535 198.51.100.0/24 1024-65535",
                "deny 0-65535 0.0.0.0/0 0-65535", ""]))
        child = self.start(ROUTER, name, ["miniupnpd", "-d", "-f", path, "-P", self._miniupnpd_pid_file()])
        # Ready once its STUN check is done (up to 12 s behind a filtering
        # NAT) and it listens for NAT-PMP/PCP.
        child.wait_for_line(r"Listening for NAT-PMP/PCP traffic on port", 30)
        self.miniupnpd = child
        return child

    def _miniupnpd_pid_file(self):
        return os.path.join(self.work_dir, "miniupnpd.pid")

    def power_cut(self):
        """The router loses power: miniupnpd dies without taking anything
        back, and what it knew goes with it (lease files, the rules in its
        chains), as the RAM of a home router does."""
        self.end(self.miniupnpd)
        self.miniupnpd = None
        for path in (self.lease_file(), self.lease_file6(), self._miniupnpd_pid_file()):
            try:
                os.remove(path)
            except FileNotFoundError:
                pass
        for chain in MINIUPNPD_CHAINS:
            self.run(ROUTER, ["nft", "flush", "chain", "inet", "filter", chain])

    @contextlib.contextmanager
    def router_drops(self, match):
        """While inside: the router drops what arrives for itself and
        matches `match` (an nft expression), with no ICMP answer. A table of
        its own, removed at the end, leaves miniupnpd's chains alone."""
        self._nft(ROUTER, "table inet lab_drop {\n  chain input { type filter hook input priority filter - 10; "
                          "policy accept; %s drop; }\n}\n" % match)
        try:
            yield
        finally:
            self.run(ROUTER, ["nft", "delete", "table", "inet", "lab_drop"])

    # ---- changes on the home LAN ---------------------------------------------

    def move_pc_address(self):
        """The PC's IPv4 address changes (a new DHCP lease): PC_ADDRESS goes,
        PC_OTHER_ADDRESS stays as its only one. Without promotion, deleting
        the primary address would take the secondary with it."""
        self.run(PC, ["sysctl", "-q", "-w", "net.ipv4.conf.eth0.promote_secondaries=1"])
        self.ip(PC, "addr", "del", PC_ADDRESS + "/24", "dev", "eth0")
        # The default route must survive the change; put it back if not.
        self.ip(PC, "route", "replace", "default", "via", ROUTER_LAN)

    def route_ipv6_via_link_local(self):
        """The PC's IPv6 default route goes via the router's link-local
        address, as router advertisements set it up at home."""
        self.ip(ROUTER, "addr", "add", ROUTER_LINK_LOCAL + "/64", "dev", "lan0", "nodad")
        self.ip(PC, "-6", "route", "replace", "default", "via", ROUTER_LINK_LOCAL, "dev", "eth0")

    def add_port_mapping(self, port, client, description, lease):
        """A UPnP AddPortMapping of UDP `port` to `client`, sent from the PC's
        namespace as another program on the LAN would; the HTTP status."""
        body = ('<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
                's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
                '<u:AddPortMapping xmlns:u="urn:schemas-upnp-org:service:WANIPConnection:2">'
                '<NewRemoteHost></NewRemoteHost><NewExternalPort>%d</NewExternalPort><NewProtocol>UDP</NewProtocol>'
                '<NewInternalPort>%d</NewInternalPort><NewInternalClient>%s</NewInternalClient>'
                '<NewEnabled>1</NewEnabled><NewPortMappingDescription>%s</NewPortMappingDescription>'
                '<NewLeaseDuration>%d</NewLeaseDuration></u:AddPortMapping></s:Body></s:Envelope>'
                % (port, port, client, description, lease))
        script = ("import http.client,sys\n"
                  "c=http.client.HTTPConnection('%s',%d,timeout=10)\n"
                  "c.request('POST','/ctl/IPConn',body=sys.stdin.read(),headers={'Content-Type':'text/xml',"
                  "'SOAPAction':'\"urn:schemas-upnp-org:service:WANIPConnection:2#AddPortMapping\"'})\n"
                  "r=c.getresponse();print(r.status)\n" % (ROUTER_LAN, self.http_port))
        done = subprocess.run(self.command(PC, [sys.executable, "-c", script]), input=body, capture_output=True,
                              text=True, timeout=20)
        check(done.returncode == 0, "the UPnP request failed: %s" % done.stderr.strip())
        return int(done.stdout.strip())

    # ---- what the router holds ------------------------------------------------

    def lease_file(self):
        return os.path.join(self.work_dir, "upnp.leases")

    def lease_file6(self):
        return self.lease_file() + "6"

    def leases(self):
        try:
            with open(self.lease_file(), encoding="utf-8", errors="replace") as f:
                return [line.strip() for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def lease(self, port):
        """The IPv4 mapping of UDP `port` in miniupnpd's lease file as
        (client, expiry as Unix time, description), or None."""
        for line in self.leases():
            # UDP:5000:198.51.100.20:5000:1797698827:Tavirel SRTLA
            fields = line.split(":", 5)
            if fields[:2] == ["UDP", str(port)] and len(fields) == 6:
                return fields[2], int(fields[4]), fields[5]
        return None

    def lease6(self, port):
        """The expiry (Unix time) of the IPv6 pinhole for UDP `port` to the
        PC in miniupnpd's lease file for IPv6, or None."""
        try:
            with open(self.lease_file6(), encoding="utf-8", errors="replace") as f:
                for line in f:
                    # UDP;2001:db8:2::20;5000;;0;1;1797698827;PCP MAP ...
                    fields = line.strip().split(";", 7)
                    if len(fields) == 8 and fields[:3] == ["UDP", PC_ADDRESS6, str(port)]:
                        return int(fields[6])
        except FileNotFoundError:
            pass
        return None

    def forwarded_rules(self, port):
        """The router's rules that forward UDP `port` (miniupnpd's chains)."""
        text = self.run(ROUTER, ["nft", "list", "chain", "inet", "filter", "prerouting_miniupnpd"])
        return [line.strip() for line in text.splitlines() if "dport %d" % port in line]

    def forwarded_to(self, port):
        """The PC addresses the router's rules forward UDP `port` to."""
        return {m.group(1) for rule in self.forwarded_rules(port)
                for m in [re.search(r"dnat ip to ([0-9.]+)", rule)] if m}

    def pinhole_rules(self, port):
        """The router's rules that let UDP `port` in to the PC over IPv6."""
        text = self.run(ROUTER, ["nft", "list", "ruleset"])
        with open(os.path.join(self.work_dir, "ruleset.txt"), "w", encoding="utf-8") as f:
            f.write(text)
        # miniupnpd writes raw payload matches: the address as one hex number.
        address = "0x" + socket.inet_pton(socket.AF_INET6, PC_ADDRESS6).hex()
        return [line.strip() for line in text.splitlines() if "dport %d" % port in line and address in line]

    def close(self):
        for child in reversed(self.children):
            child.close()
        self.children = []
        for name in reversed(self.namespaces):
            subprocess.run(["ip", "netns", "del", name], timeout=10)
        self.namespaces = []

    def drop_from_pc(self):
        """The router turns silent towards the home LAN, as a hung one does:
        TCP and UDP from lan0 are dropped, to the router and through it,
        with no reset or ICMP answer. A table of its own, since a drop in
        any base chain is final whatever the others accept."""
        self._nft(ROUTER, "table inet hung {\n"
                          "  chain input { type filter hook input priority filter - 10; policy accept;\n"
                          "    iifname \"lan0\" meta l4proto { tcp, udp } drop; }\n"
                          "  chain forward { type filter hook forward priority filter - 10; policy accept;\n"
                          "    iifname \"lan0\" meta l4proto { tcp, udp } drop; }\n"
                          "}\n")


SKIP = 77


def run_case(work_dir, tools, case, **lab_options):
    """A lab test's main: skipped (77) without root or one of `tools`;
    otherwise case(lab) in a fresh lab and work_dir, which is removed
    again; 0 when it passed, 1 with the failure printed."""
    for tool in ("ip", "nft", "miniupnpd") + tuple(tools):
        if shutil.which(tool) is None:
            print("skipped: %s is not installed" % tool)
            return SKIP
    if os.geteuid() != 0:
        print("skipped: network namespaces need root")
        return SKIP
    shutil.rmtree(work_dir, ignore_errors=True)
    os.makedirs(work_dir)
    lab = Lab(work_dir, **lab_options)
    try:
        case(lab)
    except Failure as failure:
        print("FAIL: %s (logs in %s)" % (failure, work_dir))
        return 1
    finally:
        lab.close()
    print("lab: passed")
    return 0


# ---- STUN (RFC 5389 binding), run as `router_lab.py --stun ADDRESS ADDRESS` -------

MAGIC = 0x2112A442


def address_attribute(kind, address, port):
    return struct.pack("!HHBBH", kind, 8, 0, 1, port) + socket.inet_aton(address)


def stun_answer(request, source, other):
    """The binding answer to `request` from `source`, and its CHANGE-REQUEST
    flags. It names the server's other address and port (OTHER-ADDRESS, RFC
    5780), which miniupnpd 2.3.10 requires before it trusts the server with
    its filtering checks."""
    if len(request) < 20:
        return None, 0
    kind, length, magic = struct.unpack("!HHI", request[:8])
    if kind != 0x0001:
        return None, 0
    transaction = request[8:20]
    change = 0
    offset = 20
    while offset + 4 <= 20 + length and offset + 4 <= len(request):
        attribute, size = struct.unpack("!HH", request[offset:offset + 4])
        if attribute == 0x0003 and size >= 4:
            change = struct.unpack("!I", request[offset + 4:offset + 8])[0]
        offset += 4 + ((size + 3) & ~3)
    address, port = source
    packed = socket.inet_aton(address)
    mapped = address_attribute(0x0001, address, port)
    xored = struct.pack("!HHBBH", 0x0020, 8, 0, 1, port ^ (MAGIC >> 16)) + \
        struct.pack("!I", struct.unpack("!I", packed)[0] ^ MAGIC)
    body = mapped + xored + address_attribute(0x802C, *other)
    header = struct.pack("!HHI", 0x0101, len(body), magic) + transaction
    return header + body, change


def serve_stun(addresses):
    sockets = {}
    for a in range(2):
        for p in range(2):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind((addresses[a], STUN_PORTS[p]))
            sockets[(a, p)] = s

    def serve(a, p):
        s = sockets[(a, p)]
        while True:
            request, source = s.recvfrom(2048)
            answer, change = stun_answer(request, source, (addresses[a ^ 1], STUN_PORTS[p ^ 1]))
            if answer is None:
                continue
            # CHANGE-REQUEST: 0x4 another address, 0x2 another port.
            sockets[(a ^ (1 if change & 0x4 else 0), p ^ (1 if change & 0x2 else 0))].sendto(answer, source)

    for key in sockets:
        threading.Thread(target=serve, args=key, daemon=True).start()
    print("stun: ready", flush=True)
    threading.Event().wait()


if __name__ == "__main__" and len(sys.argv) > 1 and sys.argv[1] == "--stun":
    serve_stun(sys.argv[2:4])
