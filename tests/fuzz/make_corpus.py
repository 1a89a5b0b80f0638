#!/usr/bin/env python3
"""Writes the fuzzers' seed inputs next to this file: corpus/ for the
engine's datagrams, corpus_http/ for the statistics page's request heads.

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


def words(*values):
    return b"".join(struct.pack(">I", value) for value in values)


def extension(kind, content):
    return struct.pack(">HH", kind, len(content) // 4) + content


def stream_id(text):
    """The SID extension: 32-bit words, each one's bytes reversed."""
    text += b"\0" * (-len(text) % 4)
    return extension(5, b"".join(text[i:i + 4][::-1] for i in range(0, len(text), 4)))


# A caller's conclusion handshake to socket id 0 with HSREQ and a stream id.
CONCLUSION = (words(0x80000000, 0, 0, 0, 5, 5, 0x100, 1500, 8192, 0xFFFFFFFF, 0x1234, 0) + bytes(16)
              + extension(1, words(0x00010504, 0xBF, 0x00780078)) + stream_id(b"#!::r=live/feed,m=publish"))
# The listener's answer to it, which lets the group's other traffic through to
# the listener, a refusal (a reason code for a type) and a shutdown.
ANSWERED = words(0x80000000, 0, 0, 0x1234, 5, 5, 0x100, 1500, 8192, 0xFFFFFFFF, 0x1234, 0) + bytes(16)
REFUSED = words(0x80000000, 0, 0, 0x1234, 5, 5, 0x100, 1500, 8192, 1005, 0x1234, 0) + bytes(16)
SHUTDOWN = words(0x80050000, 0, 0, 0x1234)
# The listener's full ACK (after the two type bytes the Answer op adds) and a
# NAK of a number and a range.
FULL_ACK_BODY = struct.pack(">H", 0) + words(1, 0, 0x1234, 1000, 25000, 3000, 7000, 450, 9000, 600000)
NAK = words(0x80030000, 0, 0, 0x1234, 5, 0x80000000 | 9, 14)


def registered(links):
    """A group from endpoint 0 with links on endpoints 0..links-1."""
    out = record(REG1, KEY)
    for link in range(links):
        out += record(REG2, endpoint=link, flags=0)
    return out


def admitted(links):
    """The same, its caller's conclusion answered by the listener."""
    return registered(links) + record(SRT, CONCLUSION, endpoint=0) + record(ANSWER, ANSWERED)


SEEDS = {
    "reg1": record(REG1, KEY) + record(RAW, REG1_RAW, endpoint=1),
    "reg2": registered(3) + record(REG2, b"\x01" * 256, endpoint=3, flags=4),
    "keepalive": registered(1) + record(KEEPALIVE, b"\x00\x00\x12\x34", endpoint=0)
    + record(RAW, struct.pack(">H", 0x9000), endpoint=0),
    "srt_data": admitted(2)
    + b"".join(record(SRT, data(i), endpoint=i % 2, flags=1) for i in range(22))
    + record(MISC, flags=ECHO) + record(TIME) + record(MISC, flags=STATISTICS),
    "srt_ack": admitted(2) + record(SRT, data(7), endpoint=1, flags=1)
    + record(ANSWER, b"\x00\x00\x00\x05" + bytes(40), flags=4) + record(ANSWER, data(3)),
    "missing_listener": record(MISC, flags=RESTART | 4) + registered(1)
    + record(SRT, CONCLUSION) + record(SRT, data(1), flags=1) + record(MISC, flags=ECHO),
    "wire": record(MISC, REG1_RAW, flags=WIRE),
    "figures": admitted(2)
    + b"".join(record(SRT, data(i), endpoint=i % 2, flags=1) for i in range(12))
    + record(ANSWER, FULL_ACK_BODY, flags=4) + record(ANSWER, NAK) + record(ANSWER, NAK)
    + record(MISC, flags=STATISTICS) + record(TIME, b"\x00\x40") + record(MISC, flags=STATISTICS),
    # What the listener says opens and closes the way to it: an echo of the
    # caller's request, a refusal, a shutdown.
    "listener_word": registered(1) + record(SRT, CONCLUSION) + record(MISC, flags=ECHO)
    + record(SRT, data(1), flags=1) + record(ANSWER, REFUSED) + record(SRT, data(2), flags=1)
    + record(ANSWER, ANSWERED) + record(SRT, data(3), flags=1) + record(ANSWER, SHUTDOWN)
    + record(SRT, data(4), flags=1) + record(MISC, flags=ECHO),
}

corpus = pathlib.Path(__file__).resolve().parent / "corpus"
corpus.mkdir(exist_ok=True)
for name, content in SEEDS.items():
    (corpus / name).write_bytes(content)


# A cut byte (where the shorter piece ends, in 255ths), then the request.
HTTP_SEEDS = {
    "get": b"\x80GET /stats HTTP/1.1\r\nHost: 127.0.0.1:8181\r\nAccept: */*\r\n\r\n",
    "head_query": b"\x40HEAD /stats?publisher=live HTTP/1.0\r\nHost: localhost\r\n\r\n",
    "post": b"\xffPOST /stats HTTP/1.1\r\nHost: localhost\r\nContent-Length: 3\r\n\r\nabc",
    "rebinding": b"\x10GET /stats HTTP/1.1\r\nHost: attacker.example:8181\r\nOrigin: x\r\n\r\n",
    "bare_lf": b"\x20GET / HTTP/1.1\nHost: localhost\n\n",
    "folded": b"\xc0GET /stats HTTP/2.0\r\nHost: localhost\r\n X: y\r\n\r\n",
}

corpus_http = pathlib.Path(__file__).resolve().parent / "corpus_http"
corpus_http.mkdir(exist_ok=True)
for name, content in HTTP_SEEDS.items():
    (corpus_http / name).write_bytes(content)
