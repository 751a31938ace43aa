"""Another caller while the service is abused: a listing through grpcio on a
fresh channel every 100 ms for SECONDS seconds, then one line of JSON with
how many were answered, how many failed (and how) and the latencies.

    callers.py HOST:PORT SECONDS
"""

import json
import sys
import time

import grpc

# buyProductList {entId: 9001}: field 1, varint.
REQUEST = bytes([0x08]) + bytes([0xA9, 0x46])


def main():
    target, seconds = sys.argv[1], float(sys.argv[2])
    latencies, failures = [], {}
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        began = time.monotonic()
        with grpc.insecure_channel(target) as channel:
            call = channel.unary_unary("/Corvex/buyProductList")
            try:
                call(REQUEST, timeout=5)
                latencies.append(time.monotonic() - began)
            except grpc.RpcError as error:
                key = error.code().name
                failures[key] = failures.get(key, 0) + 1
        time.sleep(max(0.0, began + 0.1 - time.monotonic()))
    latencies.sort()

    def quantile(q):
        return round(latencies[min(len(latencies) - 1, int(q * len(latencies)))] * 1000, 1) \
            if latencies else None

    print(json.dumps({"answered": len(latencies), "failed": failures,
                      "p50_ms": quantile(0.5), "p99_ms": quantile(0.99),
                      "max_ms": quantile(1.0)}))


if __name__ == "__main__":
    main()
