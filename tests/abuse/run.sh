#!/usr/bin/env bash
# The served binary under abuse from tools that are not ours, while honest
# callers (grpc++ through corvex_load, Python's grpcio on a fresh channel
# every 100 ms) list products:
#   1. h2load opens 2,000 connections with 50 health checks in flight on
#      each, as fast as the service answers;
#   2. h2load opens 8 connections with 2,000 streams each;
#   3. h2load keeps 200 listings in flight on 50 connections (below the
#      limit of live operations, which would refuse everyone alike);
#   4. SIGTERM while 2,000 connections flood: the stop ends with status 0.
# Checks that the honest callers are all answered, within a second at the
# 99th percentile, and that the service's resident memory stays within a
# ceiling; prints the figures (docs/performance.md quotes them).
#
#   tests/abuse/run.sh CORVEX CORVEX_LOAD
#
# Needs the test stores, h2load (nghttp2-client) and the interop tools' grpcio
# (scripts/interop_tools.sh). Meant for the optimized build: a sanitizer's
# allocator makes resident memory meaningless.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
# shellcheck source=scripts/served_fixture.sh
source scripts/served_fixture.sh

[ $# = 2 ] || {
  echo "usage: tests/abuse/run.sh CORVEX CORVEX_LOAD" >&2
  exit 2
}
corvex="$(realpath "$1")"
corvex_load="$(realpath "$2")"
# Resident memory above the service's at rest, at most, during any run.
rss_ceiling_mib=200

use_test_stores
export MONGOC_DISABLE_SHM=1
ulimit -n 65536 2>/dev/null || true
scratch="$(mktemp -d)"
service_pid=""
scratch_db=""
cleanup() {
  trap - EXIT INT TERM
  jobs -p | xargs -r kill 2>/dev/null || true
  if [ -n "$service_pid" ]; then
    kill -KILL "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
  if [ -n "$scratch_db" ]; then
    "${mysql_cli[@]}" -e "DROP DATABASE IF EXISTS $scratch_db" || true
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fail() {
  echo "abuse: FAIL: $*" >&2
  [ -f "$scratch/corvex.err" ] && tail -n 20 "$scratch/corvex.err" >&2
  exit 1
}
command -v h2load >/dev/null || fail "h2load is not installed (nghttp2-client)"
bash scripts/interop_tools.sh "$PWD/.tools" >/dev/null
python="$PWD/.tools/venv/bin/python"

scratch_db="corvex_abuse_${RANDOM}${RANDOM}"
load_served_fixture "$scratch_db"
port="$(free_port)"
target="127.0.0.1:$port"
cat >"$scratch/corvex.yaml" <<EOF
Name: corvex.rpc
ListenOn: "$target"
Mode: test
Mysql:
  Zorva:
    Address: $CORVEX_TEST_MYSQL_ADDR
    UserName: "$CORVEX_TEST_MYSQL_USER"
    PassWord: "$CORVEX_TEST_MYSQL_PASS"
    DBName: $scratch_db
    MaxOpenConns: 32
    MaxIdleConns: 32
Mongo:
  Lumo:
    MongodbAddr: $CORVEX_TEST_MONGO_ADDR
    Size: 5
    DbName: corvex_abuse
RedisAddrs: newother=$CORVEX_TEST_REDIS_ADDR
EOF
"$corvex" -f "$scratch/corvex.yaml" >"$scratch/corvex.out" 2>"$scratch/corvex.err" &
service_pid=$!
for _ in $(seq 300); do
  if (: <>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break; fi
  kill -0 "$service_pid" 2>/dev/null || fail "corvex exited"
  sleep 0.1
done
rss_mib() { awk '/^VmRSS:/ {print int($2 / 1024)}' "/proc/$service_pid/status"; }
rest="$(rss_mib)"

# gRPC frames for h2load: an empty health check, and the listing of 9001.
printf '\x00\x00\x00\x00\x00' >"$scratch/health.bin"
printf '\x00\x00\x00\x00\x03\x08\xa9\x46' >"$scratch/listing.bin"
echo '1 buyProductList {"entId": 9001}' >"$scratch/mix"

# abuse NAME SECONDS H2LOAD-ARGS...: h2load for SECONDS beside the honest
# callers; one line of figures, and the checks.
abuse() {
  local name="$1" seconds="$2"
  shift 2
  "$python" tests/abuse/callers.py "$target" "$((seconds + 1))" >"$scratch/grpcio.json" &
  local grpcio=$!
  "$corvex_load" --target "$target" --mix "$scratch/mix" --concurrency 1 \
    --duration "$((seconds + 1))" --warmup 0 >"$scratch/grpcpp.json" 2>/dev/null &
  local grpcpp=$!
  local peak=0 r
  (timeout "$((seconds + 20))" h2load -D "$seconds" -t 1 --header 'content-type: application/grpc' \
    --header 'te: trailers' "$@" >"$scratch/h2load.out" 2>&1 || true) &
  local h2=$!
  while kill -0 "$h2" 2>/dev/null; do
    r="$(rss_mib)"
    [ "$r" -gt "$peak" ] && peak="$r"
    sleep 0.2
  done
  wait "$grpcio" "$grpcpp" || fail "$name: an honest caller failed to run"
  kill -0 "$service_pid" 2>/dev/null || fail "$name: the service died"
  local requests done_ grpcio_line grpcpp_p99 grpcpp_errors
  requests="$(grep -m1 '^requests:' "$scratch/h2load.out" | sed 's/^requests: //')"
  grpcio_line="$(cat "$scratch/grpcio.json")"
  grpcpp_p99="$("$python" -c 'import json,sys; r=json.load(open(sys.argv[1])); print(r["p99_ms"])' "$scratch/grpcpp.json")"
  grpcpp_errors="$("$python" -c 'import json,sys; r=json.load(open(sys.argv[1])); print(sum(r.get("errors", {}).values()))' "$scratch/grpcpp.json")"
  echo "$name: h2load $requests; service RSS $rest -> $peak MiB; grpcio $grpcio_line; grpc++ p99 ${grpcpp_p99} ms, errors $grpcpp_errors"
  "$python" - "$scratch/grpcio.json" <<'PY' || fail "$name: grpcio callers not served"
import json, sys
r = json.load(open(sys.argv[1]))
sys.exit(0 if r["answered"] > 0 and not r["failed"] and r["p99_ms"] < 1000 else 1)
PY
  [ "$grpcpp_errors" = 0 ] || fail "$name: grpc++ calls failed: $(cat "$scratch/grpcpp.json")"
  [ $((peak - rest)) -le "$rss_ceiling_mib" ] ||
    fail "$name: resident memory grew $((peak - rest)) MiB, over $rss_ceiling_mib"
}

abuse "2,000 connections" 10 -c 2000 -m 50 -d "$scratch/health.bin" \
  "http://$target/grpc.health.v1.Health/Check"
abuse "8 connections of 2,000 streams" 10 -c 8 -m 2000 -d "$scratch/health.bin" \
  "http://$target/grpc.health.v1.Health/Check"
abuse "200 listings in flight" 10 -c 50 -m 4 -d "$scratch/listing.bin" \
  "http://$target/Corvex/buyProductList"
# The stop mid-flood: SIGTERM while 2,000 connections flood; the stop reaches
# every one of them and the process ends as a graceful stop does, status 0,
# well before the forced end.
(timeout 30 h2load -D 10 -t 1 -c 2000 -m 50 --header 'content-type: application/grpc' \
  --header 'te: trailers' -d "$scratch/health.bin" \
  "http://$target/grpc.health.v1.Health/Check" >/dev/null 2>&1 || true) &
flood=$!
sleep 3
signalled=$(date +%s%N)
kill -TERM "$service_pid"
status=0
wait "$service_pid" || status=$?
stopped_ms=$((($(date +%s%N) - signalled) / 1000000))
service_pid=""
wait "$flood" || true
echo "stop mid-flood: status $status after $stopped_ms ms"
[ "$status" = 0 ] || fail "stopped mid-flood with status $status"
! grep -q "Still alive" "$scratch/corvex.out" "$scratch/corvex.err" || fail "the stop was forced"
[ "$stopped_ms" -lt 5500 ] || fail "the stop took $stopped_ms ms"
echo "abuse: 4 passed, 0 failed"
