#!/usr/bin/env python3
"""Per-datagram costs from a callgrind dump of the bench's relaying thread.

    valgrind --tool=callgrind --separate-threads=yes \
        --callgrind-out-file=OUT/engine.%p BUILD/bin/tavirel-bench --profile engine --rate 2 --seconds 4
    python3 bench/callgrind_per_datagram.py OUT/engine.PID.1-01 DATAGRAMS [REGEX]

The bench dumps the main thread's counts of the load run alone (file
NAME.PID.1-01); DATAGRAMS is the number the engine read, which the profile
run prints. Prints the total, the functions of highest inclusive cost
matching REGEX (default: the engine, Qt's socket calls, the event loop,
system call wrappers and the allocator), with calls and instructions per
datagram.
"""
import collections
import re
import sys

DEFAULT = (r"SrtlaEngine::|srtla::|QUdpSocket::|QIODevice::write\(|QAbstractSocket::|QHostAddress::|"
           r"QMetaObject::activate|qHash|QEventDispatcherGlib::processEvents|QtRelay::|BatchedRelay::|"
           r"^(recvmsg|recvmmsg|sendmsg|sendmmsg|write|read|ppoll|poll|malloc|free|clock_gettime.*)$")


def read(path):
    names = {}
    self_cost = collections.Counter()
    inclusive = collections.Counter()
    calls = collections.Counter()
    current = callee = None
    pending = None

    def name(value):
        match = re.match(r"\((\d+)\)(?:\s+(.*))?", value)
        if not match:
            return value
        if match.group(2) is not None:
            names[match.group(1)] = match.group(2)
        return names.get(match.group(1), match.group(1))

    with open(path, errors="replace") as dump:
        for line in dump:
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            key = re.match(r"^([a-z]+)=(.*)$", line)
            if key:
                kind, value = key.groups()
                if kind == "fn":
                    current = name(value)
                elif kind == "cfn":
                    callee = name(value)
                elif kind == "calls":
                    pending = int(value.split()[0])
                continue
            if not (line[0].isdigit() or line[0] in "+-*"):
                continue
            fields = line.split()
            cost = int(fields[1]) if len(fields) > 1 else 0
            if pending is None:
                self_cost[current] += cost
                continue
            # A call line: the callee's inclusive cost from this caller.
            if callee != current:
                inclusive[callee] += cost
            calls[callee] += pending
            pending = None
    return self_cost, inclusive, calls


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    self_cost, inclusive, calls = read(sys.argv[1])
    datagrams = float(sys.argv[2])
    pattern = re.compile(sys.argv[3] if len(sys.argv) > 3 else DEFAULT)
    total = sum(self_cost.values())
    print(f"{total} instructions, {total / datagrams:.0f} per datagram ({datagrams:.0f} datagrams)")
    print(f"{'instr/dgram':>11} {'calls/dgram':>11} {'instr/call':>10}  function (inclusive)")
    rows = []
    for function in set(inclusive) | set(self_cost):
        if function and pattern.search(function):
            cost = inclusive[function] or self_cost[function]
            rows.append((cost, function))
    for cost, function in sorted(rows, reverse=True):
        count = calls[function]
        per_call = cost / count if count else 0
        print(f"{cost / datagrams:11.0f} {count / datagrams:11.3f} {per_call:10.0f}  {function[:110]}")


if __name__ == "__main__":
    main()
