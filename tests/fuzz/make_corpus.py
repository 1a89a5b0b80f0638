#!/usr/bin/env python3
"""Writes the fuzzer's seed inputs into corpus/ next to this file.

A record is a header byte (endpoint | operation << 2 | flags << 5), a
big-endian 16-bit length and the bytes; see fuzz_engine_datagrams.cpp.
"""
import pathlib
import struct

RAW, REG1, REG2, SRT, KEEPALIVE, ANSWER, TIME, MISC = range(8)
STATISTICS, ECHO, RESTART, WIRE = range(4)


def record(op, body=b"", endpoint=0, flags=0):
    return bytes([endpoint | op << 2 | flags << 5]) + struct.pack(">H", len(body)) + body


def data(sequence, size=64):
    return struct.pack(">I", sequence & 0x7FFFFFFF) + b"\x47" * (size - 4)


KEY = bytes(range(128))
REG1_RAW = struct.pack(">H", 0x9200) + KEY + bytes(128)


def registered(links):
    """A group from endpoint 0 with links on endpoints 0..links-1."""
    out = record(REG1, KEY)
    for link in range(links):
        out += record(REG2, endpoint=link, flags=0)
    return out


SEEDS = {
    "reg1": record(REG1, KEY) + record(RAW, REG1_RAW, endpoint=1),
    "reg2": registered(3) + record(REG2, b"\x01" * 256, endpoint=3, flags=4),
    "keepalive": registered(1) + record(KEEPALIVE, b"\x00\x00\x12\x34", endpoint=0)
    + record(RAW, struct.pack(">H", 0x9000), endpoint=0),
    "srt_data": registered(2)
    + b"".join(record(SRT, data(i), endpoint=i % 2, flags=1) for i in range(22))
    + record(MISC, flags=ECHO) + record(TIME) + record(MISC, flags=STATISTICS),
    "srt_ack": registered(2) + record(SRT, data(7), endpoint=1, flags=1)
    + record(ANSWER, b"\x00\x00\x00\x05" + bytes(40), flags=4) + record(ANSWER, data(3)),
    "missing_listener": record(MISC, flags=RESTART | 4) + registered(1)
    + record(SRT, data(1), flags=1) + record(MISC, flags=ECHO),
    "wire": record(MISC, REG1_RAW, flags=WIRE),
}

corpus = pathlib.Path(__file__).resolve().parent / "corpus"
corpus.mkdir(exist_ok=True)
for name, content in SEEDS.items():
    (corpus / name).write_bytes(content)
