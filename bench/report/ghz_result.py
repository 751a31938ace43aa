#!/usr/bin/env python3
"""Turns ghz's JSON summary into a result line of corvex_load's shape, so that
bench.sh records and the report reads both clients alike.

    ghz_result.py GHZ.json CONCURRENCY CPU_BEFORE CPU_AFTER [CLIENT_CPU]

CPU_BEFORE and CPU_AFTER are the server's "utime stime" in clock ticks (fields
14 and 15 of /proc/PID/stat) around the ghz run; "-" when no server was sampled.
CLIENT_CPU is ghz's own "user system" seconds, reported as client_cpu_seconds.
ghz reports durations in nanoseconds and errors by message; corvex_load
counts errors by numeric gRPC code, which is what the report prints.

A run bounded by a duration ends with ghz closing its own connections under
the calls still in flight, which then fail on the client side ("use of closed
network connection", "context canceled"). corvex_load lets those calls finish
instead; here they are left out of the calls and the errors and counted as
"cut_at_end", so that errors mean what the service answered.
"""
import json
import os
import re
import sys

CODES = {
    "OK": 0, "Canceled": 1, "Unknown": 2, "InvalidArgument": 3, "DeadlineExceeded": 4,
    "NotFound": 5, "AlreadyExists": 6, "PermissionDenied": 7, "ResourceExhausted": 8,
    "FailedPrecondition": 9, "Aborted": 10, "OutOfRange": 11, "Unimplemented": 12,
    "Internal": 13, "Unavailable": 14, "DataLoss": 15, "Unauthenticated": 16,
}


def percentile_ms(summary, pct):
    for row in summary.get("latencyDistribution") or []:
        if row["percentage"] == pct:
            return row["latency"] / 1e6
    return 0.0


CUT_AT_END = ("use of closed network connection", "the client connection is closing",
              "context canceled")


def convert(summary, concurrency, cpu_before=None, cpu_after=None, ticks_per_second=100,
            client_cpu=None):
    """A corvex_load result from a ghz summary; cpu_* are (user, system) ticks."""
    errors, cut = {}, 0
    for message, n in (summary.get("errorDistribution") or {}).items():
        if any(mark in message for mark in CUT_AT_END):
            cut += n
            continue
        code = re.search(r"code = (\w+)", message)
        key = str(CODES.get(code.group(1), code.group(1))) if code else "unknown"
        errors[key] = errors.get(key, 0) + n
    calls = summary.get("count", 0) - cut
    ok = (summary.get("statusCodeDistribution") or {}).get("OK", 0)
    # Failures ghz counted but gave no message for still failed.
    unexplained = calls - ok - sum(errors.values())
    if unexplained > 0:
        errors["unknown"] = errors.get("unknown", 0) + unexplained
    seconds = summary.get("total", 0) / 1e9
    out = {"label": "ghz", "concurrency": concurrency, "calls": calls, "seconds": seconds,
           "calls_per_second": calls / seconds if seconds else 0.0,
           "p50_ms": percentile_ms(summary, 50), "p90_ms": percentile_ms(summary, 90),
           "p99_ms": percentile_ms(summary, 99), "errors": errors,
           "cut_at_end": cut, "server_cpu_seconds": 0.0}
    if cpu_before and cpu_after:
        user = (cpu_after[0] - cpu_before[0]) / ticks_per_second
        system = (cpu_after[1] - cpu_before[1]) / ticks_per_second
        out["server_cpu_seconds"] = user + system
        out["server_cpu_system_seconds"] = system
    if client_cpu:
        out["client_cpu_seconds"] = sum(client_cpu)
    return out


def ticks(text):
    return None if text == "-" else tuple(int(v) for v in text.split())


def main():
    path, concurrency, before, after = sys.argv[1:5]
    client = tuple(float(v) for v in sys.argv[5].split()) if len(sys.argv) > 5 else None
    with open(path, encoding="utf-8") as f:
        summary = json.load(f)
    print(json.dumps(convert(summary, int(concurrency), ticks(before), ticks(after),
                             os.sysconf("SC_CLK_TCK"), client)))


if __name__ == "__main__":
    main()
