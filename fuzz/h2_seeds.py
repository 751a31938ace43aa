#!/usr/bin/env python3
"""Writes the HTTP/2 byte streams that seed h2_session_fuzz: each file is one
connection's bytes from the caller, preface first. Run it again after changing
a seed: python3 fuzz/h2_seeds.py"""
import os
import struct

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
DATA, HEADERS, PRIORITY, RST, SETTINGS, PING, WINDOW_UPDATE, CONTINUATION = 0, 1, 2, 3, 4, 6, 8, 9
END_STREAM, END_HEADERS = 0x1, 0x4


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def hpack_string(text):
    data = text.encode()
    if len(data) < 127:
        return bytes([len(data)]) + data
    out, rest = bytearray([127]), len(data) - 127
    while rest >= 128:
        out.append((rest & 0x7F) | 0x80)
        rest >>= 7
    out.append(rest)
    return bytes(out) + data


def block(headers):
    # Literals without indexing and with new names: the table stays as it was.
    return b"".join(b"\0" + hpack_string(k) + hpack_string(v) for k, v in headers)


def request(path, extra=()):
    return block([(":method", "POST"), (":scheme", "http"), (":path", path),
                  (":authority", "seed"), ("content-type", "application/grpc"),
                  ("te", "trailers"), *extra])


def message(body):
    return b"\0" + struct.pack(">I", len(body)) + body


def call(stream, path, body=b"", extra=()):
    return frame(HEADERS, END_HEADERS, stream, request(path, extra)) + \
        frame(DATA, END_STREAM, stream, message(body))


START = PREFACE + frame(SETTINGS, 0, 0)
LIST = "/Corvex/buyProductList"
SEEDS = {
    "unary_call": START + call(1, LIST, b"\x08\x07"),
    "two_calls_and_a_timeout": START + call(1, LIST, b"\x08\x01") +
    call(3, "/Corvex/addUsePerson", b"", (("grpc-timeout", "1m"),)),
    "health_check_and_watch": START + call(1, "/grpc.health.v1.Health/Check") +
    call(3, "/grpc.health.v1.Health/Watch", b"\x0a\x06Corvex"),
    "reflection_list_services": START +
    call(1, "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo", b"\x3a\x00"),
    "ping_flood": START + b"".join(frame(PING, 0, 0, struct.pack(">Q", i)) for i in range(300)),
    "settings_flood": START + frame(SETTINGS, 0, 0) * 300,
    "rapid_reset": START + b"".join(frame(HEADERS, END_HEADERS, 2 * i + 1, request(LIST)) +
                                    frame(RST, 0, 2 * i + 1, struct.pack(">I", 8))
                                    for i in range(200)),
    "priority_flood": START + b"".join(frame(PRIORITY, 0, 2 * i + 1, struct.pack(">IB", 0, 16))
                                       for i in range(1200)),
    "window_overflow_resets": START + b"".join(
        frame(HEADERS, END_HEADERS, 2 * i + 1, request(LIST)) +
        frame(WINDOW_UPDATE, 0, 2 * i + 1, struct.pack(">I", 0x7FFFFFFF)) for i in range(100)),
    "empty_data_flood": START + frame(HEADERS, END_HEADERS, 1, request(LIST)) +
    frame(DATA, 0, 1) * 1200,
    # One table entry of 4,000 bytes, then one-byte references to it.
    "hpack_references": START + frame(
        HEADERS, END_HEADERS, 1, request(LIST) + b"\x40" + hpack_string("x-big") +
        hpack_string("v" * 4000) + b"\xbe" * 2000),
    "endless_header_block": START + frame(HEADERS, 0, 1, request(LIST)) + b"".join(
        frame(CONTINUATION, 0, 1, block([("x-part-%d" % i, "v")])) for i in range(40)),
    "unfinished_messages": START + b"".join(
        frame(HEADERS, END_HEADERS, 2 * i + 1, request(LIST)) +
        frame(DATA, 0, 2 * i + 1, b"\0" + struct.pack(">I", 60000) + b"m" * 8000)
        for i in range(16)),
    "message_over_the_limit": START + frame(HEADERS, END_HEADERS, 1, request(LIST)) +
    frame(DATA, 0, 1, b"\0" + struct.pack(">I", 1 << 20)),
}

if __name__ == "__main__":
    folder = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "h2_session_fuzz")
    for old in os.listdir(folder):
        os.remove(os.path.join(folder, old))
    for name, data in SEEDS.items():
        with open(os.path.join(folder, name), "wb") as out:
            out.write(data)
