#!/usr/bin/env bash
# The load benchmark: the service against its two floors, scenario by scenario.
#
#   scripts/bench.sh            full run: builds Release into build-bench, starts
#                               the bench stores (.stores/bench, profile bench),
#                               writes bench/results/latest.{md,png,jsonl}
#   BENCH_ONLY=REGEX scripts/bench.sh
#                               the same, only the scenarios whose names match
#                               (for profiling one of them); the results go to
#                               the terminal only: no sweep, no memory runs,
#                               latest.* stay as they are
#   BENCH_BASELINE=REV scripts/bench.sh
#                               the same, and before/after in the same run:
#                               builds the corvex binary of git revision REV
#                               (Release, sources from git archive, into
#                               build-baseline/<commit>) and runs it beside the
#                               service, on the same stores, data and
#                               configuration, through the scenarios of
#                               baseline_scenarios below and the memory runs
#   scripts/bench.sh --soak MINUTES
#                               the mixed workload for MINUTES on one service,
#                               its RSS sampled every 30 s; writes
#                               bench/results/soak.md (make soak: 10 minutes)
#   scripts/bench.sh --smoke --build DIR
#                               a few calls of every scenario against the test
#                               stores of the environment (CORVEX_TEST_*), with
#                               the binaries of DIR; fails only when a tool
#                               crashes or a scenario gets no successful call;
#                               BENCH_BASELINE is ignored by smoke and soak runs
#
# Per scenario (bench/data writes the data set and the mixes):
#   service          corvex_load against the corvex binary (Mode pro, every
#                    default interceptor, log lines to a file)
#   ghz              listings only: the same calls from ghz, a load tool of
#                    another make (built once into the cache folder of
#                    FerretDB), right after corvex_load's run at the same
#                    concurrency and duration; a smoke run uses it only when
#                    it is already built
#   store floor      corvex_store_floor: the same store calls, no gRPC
#   gRPC floor       corvex_grpc_floor: bare gRPC answering the captured responses
#   framework floor  corvex_framework_floor: our server and interceptors
#                    answering the captured responses from memory
# then a concurrency sweep of one listing on the service, its memory and
# threads idle and with 1,000 calls in flight, and the same listing through
# the registry (an etcd:// target) beside one instance called directly.
# Loopback only; every run is bounded in time. The bench stores' document
# store is FerretDB on PostgreSQL unless CORVEX_BENCH_DOCSTORE=sqlite
# (scripts/stores.sh); the report names the one that ran.
# Benchmarks report: a slow number never fails this script.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

smoke=0
soak_minutes=0
build=""
stores_started=0
while [ $# -gt 0 ]; do
  case "$1" in
    --smoke) smoke=1 ;;
    --build) build="$2"; shift ;;
    --soak) soak_minutes="$2"; shift ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
  shift
done

# What a before/after run measures against the baseline binary as well.
baseline_scenarios=(buyProductList_10 buyProductList_1000 usePersonList_1000 addUsePerson_vip
  delUsePerson_vip mixed)
baseline_rev=""
if [ "$smoke" = 0 ] && [ "$soak_minutes" = 0 ]; then baseline_rev="${BENCH_BASELINE:-}"; fi

# Sources from git archive rather than a worktree: the repository's own state
# is left alone, and a build folder per commit makes a second run a no-op.
build_baseline() {  # build_baseline REV: sets baseline_bin
  local sha dir
  sha="$(git rev-parse --verify --quiet "$1^{commit}")" ||
    { echo "BENCH_BASELINE: unknown revision $1" >&2; exit 2; }
  dir="$root/build-baseline/$sha"
  if [ ! -f "$dir/src/CMakeLists.txt" ]; then
    rm -rf "$dir/src" "$dir/src.tmp"
    mkdir -p "$dir/src.tmp"
    git archive "$sha" | tar -x -C "$dir/src.tmp"
    mv "$dir/src.tmp" "$dir/src"
  fi
  cmake -S "$dir/src" -B "$dir/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCORVEX_BUILD_TESTS=OFF -DCORVEX_BUILD_BENCH=OFF >/dev/null
  ninja -C "$dir/build" -j"${JOBS:-2}" corvex
  baseline_bin="$dir/build/corvex"
  baseline_commit="$sha"
}

ghz_version=v0.120.0
ghz_bin() {  # the ghz binary, built once beside FerretDB's; empty in a smoke run without it
  local cache="${XDG_CACHE_HOME:-$HOME/.cache}/corvex/bin"
  if [ ! -x "$cache/ghz" ] && [ "$smoke" = 0 ]; then
    local go_bin
    go_bin="$(command -v go || true)"
    [ -x /usr/local/go/bin/go ] && go_bin=/usr/local/go/bin/go
    [ -n "$go_bin" ] || { echo "go is needed to build ghz" >&2; exit 1; }
    echo "building ghz $ghz_version into $cache (once)" >&2
    (cd /tmp && GOBIN="$cache" nice -n 10 "$go_bin" install -p "${JOBS:-2}" \
      "github.com/bojand/ghz/cmd/ghz@$ghz_version") >&2
  fi
  if [ -x "$cache/ghz" ]; then echo "$cache/ghz"; fi
}

if [ "$smoke" = 1 ]; then
  [ -n "$build" ] || { echo "--smoke needs --build DIR" >&2; exit 2; }
  if [ -z "${CORVEX_TEST_MYSQL_ADDR:-}" ]; then
    echo "bench smoke: no test stores in the environment (CORVEX_TEST_*); skipped"
    exit 77
  fi
  ghz="$(ghz_bin)"
  duration=1 warmup=0 max_calls=20 concurrency=4
  sweep=(4 16)
  in_flight=64
  mongo_db=corvex_bench
  work="$(mktemp -d /tmp/corvex-bench-smoke.XXXXXX)"
  results="$work/results"
else
  build="${build:-$root/build-bench}"
  bash scripts/install-deps.sh
  if bash scripts/stores.sh status .stores/bench >/dev/null 2>&1 &&
    [ -n "${CORVEX_BENCH_DOCSTORE:-}" ] &&
    [ "$(cat .stores/bench/docstore 2>/dev/null)" != "${CORVEX_BENCH_DOCSTORE/#pg/postgres}" ]; then
    echo "the running bench stores use $(cat .stores/bench/docstore 2>/dev/null || echo sqlite)," \
      "not $CORVEX_BENCH_DOCSTORE: scripts/stores.sh stop .stores/bench first" >&2
    exit 2
  fi
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  ninja -C "$build" -j"${JOBS:-2}" corvex corvex_seed corvex_load corvex_grpc_floor \
    corvex_framework_floor corvex_store_floor corvex_bench_data
  if [ -n "$baseline_rev" ]; then build_baseline "$baseline_rev"; fi
  ghz="$(ghz_bin)"
  stores_started=0
  if ! bash scripts/stores.sh status .stores/bench >/dev/null 2>&1; then
    stores_started=1
    bash scripts/stores.sh start .stores/bench bench
  fi
  # shellcheck disable=SC1091
  source .stores/bench/env.sh
  duration="${BENCH_DURATION:-8}" warmup="${BENCH_WARMUP:-2}" max_calls=2000000 concurrency=32
  sweep=(16 32 64 128 256)
  in_flight=1000
  mongo_db=lumo
  work="$(mktemp -d /tmp/corvex-bench.XXXXXX)"
  results="$root/bench/results"
fi
build="$(cd "$build" && pwd)"
mkdir -p "$results" "$work/resp"
mysql_db=corvex_bench
jsonl="$work/results.jsonl"
: >"$jsonl"

[ -n "$ghz" ] || echo "bench: ghz is not built; the listings run with corvex_load only"
printf '{"setup":{"docstore":"%s","ghz":"%s"}}\n' "${CORVEX_TEST_DOCSTORE:-unknown}" \
  "$([ -n "$ghz" ] && echo "$ghz_version")" >>"$jsonl"

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ "$smoke" = 1 ]; then
    mysql_cli -e "DROP DATABASE IF EXISTS $mysql_db" 2>/dev/null || true
    "$build/corvex_store_floor" --mongo "$CORVEX_TEST_MONGO_ADDR" --drop-mongo-db "$mongo_db" \
      >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
  # Stores this script started are stopped again; running ones are left as found.
  if [ "$stores_started" = 1 ]; then bash scripts/stores.sh stop .stores/bench; fi
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
wait_port() {  # wait_port PORT PID
  for _ in $(seq 200); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    kill -0 "$2" 2>/dev/null || { echo "process $2 ended before listening on $1" >&2; return 1; }
    sleep 0.05
  done
  echo "nothing listens on $1" >&2
  return 1
}
stop_pid() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
rss_of() { awk '/VmRSS/ {print $2 / 1024}' "/proc/$1/status"; }
threads_of() { awk '/^Threads:/ {print $2}' "/proc/$1/status"; }
mysql_cli() {
  mariadb --no-defaults -h "${CORVEX_TEST_MYSQL_ADDR%:*}" -P "${CORVEX_TEST_MYSQL_ADDR##*:}" \
    -u "$CORVEX_TEST_MYSQL_USER" "-p$CORVEX_TEST_MYSQL_PASS" --default-character-set=utf8mb4 "$@"
}

echo "== data set"
"$build/corvex_bench_data" "$work/data"
mysql_cli -e "CREATE DATABASE IF NOT EXISTS $mysql_db CHARACTER SET utf8mb4"
mysql_cli "$mysql_db" <scripts/sql/schema.sql
mysql_cli "$mysql_db" <"$work/data/data.sql"
"$build/tools/seed/corvex_seed" "$CORVEX_TEST_MONGO_ADDR" "$mongo_db" user \
  "$work/data/members.json" >/dev/null

port="$(free_port)"
metrics_port="$(free_port)"
# A smoke run checks that every scenario works, also in sanitizer builds that
# are many times slower: the largest listing must not hit the time-out there.
timeout_ms=2000
[ "$smoke" = 1 ] && timeout_ms=60000
config="$work/corvex-bench.yaml"
cat >"$config" <<EOF
Name: corvex.rpc
ListenOn: 127.0.0.1:$port
Mode: pro
Timeout: $timeout_ms
CpuThreshold: 900
Health: true
Log:
  Mode: console
  Encoding: plain
  Level: error
Logx:
  Mode: console
  Level: error
Prometheus:
  Host: 127.0.0.1
  Port: $metrics_port
  Path: /metrics
Auth: false
Mysql:
  Zorva:
    Address: $CORVEX_TEST_MYSQL_ADDR
    UserName: $CORVEX_TEST_MYSQL_USER
    PassWord: "$CORVEX_TEST_MYSQL_PASS"
    DBName: $mysql_db
    MaxOpenConns: 32
    MaxIdleConns: 32
Mongo:
  Lumo:
    MongodbAddr: $CORVEX_TEST_MONGO_ADDR
    Size: 32
    DbName: $mongo_db
RedisAddrs: newother=$CORVEX_TEST_REDIS_ADDR
EOF

# The service's standard error (every statement is logged) goes to a file
# opened for appending, emptied after each run so that it stays small.
service_log="$work/service.log"
start_server() {  # start_server NAME BINARY CONFIG LOG PORT: sets server_pid once it listens
  : >"$4"
  echo "== starting the $1 on 127.0.0.1:$5"
  "$2" -f "$3" >"$work/$1.out" 2>>"$4" &
  server_pid=$!
  pids+=("$server_pid")
  wait_port "$5" "$server_pid"
  sleep 0.5
}
start_server service "$build/corvex" "$config" "$service_log" "$port"
service_pid=$server_pid
idle_rss="$(rss_of "$service_pid")"
idle_threads="$(threads_of "$service_pid")"

# The baseline serves the same configuration on ports of its own, started and
# stopped as the service is, and stays idle while anything else is measured.
baseline_pid=""
baseline_log="$work/baseline.log"
if [ -n "$baseline_rev" ]; then
  baseline_port="$(free_port)"
  baseline_config="$work/corvex-baseline.yaml"
  sed -e "s/^ListenOn: .*/ListenOn: 127.0.0.1:$baseline_port/" \
    -e "s/^  Port: $metrics_port\$/  Port: $(free_port)/" "$config" >"$baseline_config"
  start_server baseline "$baseline_bin" "$baseline_config" "$baseline_log" "$baseline_port"
  baseline_pid=$server_pid
  baseline_idle_rss="$(rss_of "$baseline_pid")"
  baseline_idle_threads="$(threads_of "$baseline_pid")"
fi
is_baseline_scenario() {
  [ -n "$baseline_pid" ] && [[ " ${baseline_scenarios[*]} " == *" $1 "* ]]
}

record() {  # record SCENARIO KIND JSON
  local json="$3"
  [ -n "$json" ] || { echo "no result for $1 $2" >&2; exit 1; }
  echo "{\"scenario\":\"$1\",\"kind\":\"$2\",\"result\":$json}" >>"$jsonl"
  python3 - "$1" "$2" "$json" <<'PY'
import json, sys
r = json.loads(sys.argv[3])
ok = r["calls"] - sum(r["errors"].values())
cpu = ""
if r["calls"] and r["server_cpu_seconds"] and "server_cpu_system_seconds" in r:
    cpu = (f"  cpu {r['server_cpu_seconds'] / r['calls'] * 1e6:.0f} us/call "
           f"({r['server_cpu_system_seconds'] / r['server_cpu_seconds'] * 100:.0f} % kernel)")
if r["calls"] and "client_cpu_seconds" in r:
    cpu += f", client {r['client_cpu_seconds'] / r['calls'] * 1e6:.0f} us/call"
print(f"  {sys.argv[1]:<28} {sys.argv[2]:<16} {r['calls_per_second']:>9.0f}/s "
      f"p50 {r['p50_ms']:7.2f} ms  p99 {r['p99_ms']:7.2f} ms  ok {ok} errors {r['errors']}{cpu}")
PY
}

load_at() {  # load_at SCENARIO KIND TARGET SERVER_PID CONCURRENCY [extra args]
  local scenario="$1" kind="$2" target="$3" pid="$4" c="$5"
  shift 5
  "$build/corvex_load" --target "$target" --mix "$work/data/mix/$scenario.mix" \
    --concurrency "$c" --duration "$duration" --warmup "$warmup" --max-calls "$max_calls" \
    --server-pid "$pid" --label "$kind" "$@"
}
load() {  # load SCENARIO KIND TARGET_PORT SERVER_PID CONCURRENCY [extra args]
  local scenario="$1" kind="$2" port="$3"
  shift 3
  load_at "$scenario" "$kind" "127.0.0.1:$port" "$@"
}

rss_mib() { printf "%.1f" "$(rss_of "$service_pid")"; }

is_listing() { [[ "$1" == buyProductList_* || "$1" == usePersonList_* ]]; }
cpu_ticks() { awk '{print $14, $15}' "/proc/$1/stat"; }
# ghz_run SCENARIO PORT SERVER_PID: the scenario's one request from ghz, with
# corvex_load's concurrency, duration, warm-up, two connections and deadline,
# as a result line of corvex_load's shape.
ghz_run() {
  local method json before after
  read -r _ method json <"$work/data/mix/$1.mix"
  local args=(--insecure --proto rpc/pb/corvex.proto --import-paths rpc/pb
    --call "Corvex.$method" -d "$json" -c "$concurrency" --connections 2 --timeout 30s
    -O json "127.0.0.1:$2")
  if [ "$smoke" = 1 ]; then
    args+=(-n "$max_calls")
  else
    if [ "$warmup" -gt 0 ]; then "$ghz" "${args[@]}" -z "${warmup}s" >/dev/null; fi
    args+=(-z "${duration}s")
  fi
  before="$(cpu_ticks "$3")"
  # ghz's own CPU too: client and service share the same cores.
  ("$ghz" "${args[@]}" >"$work/ghz.json" && times >"$work/ghz.times")
  after="$(cpu_ticks "$3")"
  python3 bench/report/ghz_result.py "$work/ghz.json" "$concurrency" "$before" "$after" \
    "$(awk 'NR == 2 {gsub(/[ms]/, " "); print $1 * 60 + $2, $3 * 60 + $4}' "$work/ghz.times")"
}

if [ "$soak_minutes" -gt 0 ]; then
  echo "== soak: mixed workload for $soak_minutes minutes"
  soak_md="$results/soak.md"
  {
    echo "RSS of the service under the mixed workload (32 callers), sampled every 30 s by"
    echo "\`scripts/bench.sh --soak $soak_minutes\` (\`make soak\`)."
    echo
    echo "| minute | RSS MiB | calls/s | p99 ms | errors |"
    echo "|---|---|---|---|---|"
    echo "| 0 | $(rss_mib) | - | - | - |"
  } >"$soak_md.tmp"
  segments=$((soak_minutes * 2))
  for i in $(seq "$segments"); do
    kill -0 "$service_pid" 2>/dev/null || { echo "the service ended" >&2; exit 1; }
    "$build/corvex_load" --target "127.0.0.1:$port" --mix "$work/data/mix/mixed.mix" \
      --concurrency "$concurrency" --duration 30 --warmup 0 --max-calls "$max_calls" \
      --server-pid "$service_pid" --label soak >"$work/soak.json"
    : >"$service_log"
    python3 - "$work/soak.json" "$i" "$(rss_mib)" >>"$soak_md.tmp" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))
print(f"| {int(sys.argv[2]) / 2:g} | {sys.argv[3]} | {r['calls_per_second']:.0f} | "
      f"{r['p99_ms']:.1f} | {sum(r['errors'].values())} |")
PY
    tail -n 1 "$soak_md.tmp"
  done
  mv "$soak_md.tmp" "$soak_md"
  echo "== wrote $soak_md"
  stop_pid "$service_pid"
  exit 0
fi

echo "== scenarios"
while IFS=$'\t' read -r scenario rows description; do
  [[ -z "${BENCH_ONLY:-}" || "$scenario" =~ ^(${BENCH_ONLY})$ ]] || continue
  mix="$work/data/mix/$scenario.mix"
  kill -0 "$service_pid" 2>/dev/null || { echo "the service ended" >&2; exit 1; }
  "$build/corvex_load" --target "127.0.0.1:$port" --mix "$mix" --capture "$work/resp/$scenario.tsv"

  record "$scenario" service "$(load "$scenario" service "$port" "$service_pid" "$concurrency")"
  tail -n 20 "$service_log" >"$work/service-tail.log"
  : >"$service_log"

  if [ -n "$ghz" ] && is_listing "$scenario"; then
    record "$scenario" ghz "$(ghz_run "$scenario" "$port" "$service_pid")"
    : >"$service_log"
  fi

  # Right after the service, so that both see the machine as alike as it gets.
  if is_baseline_scenario "$scenario"; then
    kill -0 "$baseline_pid" 2>/dev/null || { echo "the baseline ended" >&2; exit 1; }
    record "$scenario" baseline \
      "$(load "$scenario" baseline "$baseline_port" "$baseline_pid" "$concurrency")"
    : >"$baseline_log"
  fi

  record "$scenario" store_floor "$("$build/corvex_store_floor" --mix "$mix" \
    --concurrency "$concurrency" --duration "$duration" --warmup "$warmup" \
    --max-calls "$max_calls" --label store_floor --mysql "$CORVEX_TEST_MYSQL_ADDR" \
    --mysql-user "$CORVEX_TEST_MYSQL_USER" --mysql-pass "$CORVEX_TEST_MYSQL_PASS" \
    --mysql-db "$mysql_db" --mongo "$CORVEX_TEST_MONGO_ADDR" --mongo-db "$mongo_db" \
    --redis "$CORVEX_TEST_REDIS_ADDR")"

  floor_port="$(free_port)"
  "$build/corvex_grpc_floor" --listen "127.0.0.1:$floor_port" \
    --responses "$work/resp/$scenario.tsv" >/dev/null &
  floor_pid=$!
  pids+=("$floor_pid")
  wait_port "$floor_port" "$floor_pid"
  record "$scenario" grpc_floor "$(load "$scenario" grpc_floor "$floor_port" "$floor_pid" "$concurrency")"
  stop_pid "$floor_pid"

  floor_port="$(free_port)"
  "$build/corvex_framework_floor" --config "$config" --listen "127.0.0.1:$floor_port" \
    --responses "$work/resp/$scenario.tsv" >/dev/null 2>>"$work/framework-floor.log" &
  floor_pid=$!
  pids+=("$floor_pid")
  wait_port "$floor_port" "$floor_pid"
  record "$scenario" framework_floor \
    "$(load "$scenario" framework_floor "$floor_port" "$floor_pid" "$concurrency")"
  stop_pid "$floor_pid"
done <"$work/data/scenarios.tsv"

if [ -n "${BENCH_ONLY:-}" ]; then
  stop_pid "$service_pid"
  exit 0
fi

echo "== concurrency sweep (buyProductList_10)"
for c in "${sweep[@]}"; do
  record "sweep_$c" service "$(load buyProductList_10 service "$port" "$service_pid" "$c")"
  : >"$service_log"
done

echo "== memory and threads"
memory_run() {  # memory_run KIND PORT PID IDLE_RSS IDLE_THREADS [JSON fields]: one memory line
  local kind="$1" target="$2" pid="$3" start_rss="$4" start_threads="$5" after_rss after_threads
  after_rss="$(rss_of "$pid")"
  after_threads="$(threads_of "$pid")"
  record "in_flight_$in_flight" "$kind" \
    "$(load buyProductList_10 "$kind" "$target" "$pid" "$in_flight" --channels 8)"
  : >"$service_log"
  : >"$baseline_log"
  kill -0 "$pid" 2>/dev/null || { echo "the $kind ended" >&2; exit 1; }
  printf '{"memory":{"kind":"%s","in_flight":%s,"idle_start_mib":%s,"idle_after_runs_mib":%s,' \
    "$kind" "$in_flight" "$start_rss" "$after_rss" >>"$jsonl"
  printf '"idle_after_in_flight_mib":%s,"idle_start_threads":%s,"idle_after_runs_threads":%s,' \
    "$(rss_of "$pid")" "$start_threads" "$after_threads" >>"$jsonl"
  printf '"idle_after_in_flight_threads":%s%s}}\n' "$(threads_of "$pid")" "${6:-}" >>"$jsonl"
}
memory_run service "$port" "$service_pid" "$idle_rss" "$idle_threads"
if [ -n "$baseline_pid" ]; then
  memory_run baseline "$baseline_port" "$baseline_pid" "$baseline_idle_rss" \
    "$baseline_idle_threads" ",\"rev\":\"$baseline_rev\",\"commit\":\"$baseline_commit\""
  stop_pid "$baseline_pid"
fi

stop_pid "$service_pid"

echo "== resolver: buyProductList_10 through etcd, beside one instance directly"
# Instances of the service's configuration on ports of their own, registered
# under keys of this run.
fleet_key="bench/fleet-$$"
start_instance() {  # start_instance NAME KEY: sets server_pid and instance_port
  instance_port="$(free_port)"
  sed -e "s/^ListenOn: .*/ListenOn: 127.0.0.1:$instance_port/" \
    -e "s/^  Port: $metrics_port\$/  Port: $(free_port)/" "$config" >"$work/$1.yaml"
  printf 'Etcd:\n  Hosts:\n    - %s\n  Key: %s\n' "$CORVEX_TEST_ETCD_ADDR" "$2" >>"$work/$1.yaml"
  start_server "$1" "$build/corvex" "$work/$1.yaml" "$work/$1.log" "$instance_port"
}
# One instance, directly and through the resolver: what the resolver costs.
# One channel each, as the resolver keeps one per instance.
start_instance solo "$fleet_key/solo"
record resolver direct \
  "$(load buyProductList_10 direct "$instance_port" "$server_pid" "$concurrency" --channels 1)"
record resolver etcd_one "$(load_at buyProductList_10 etcd_one \
  "etcd://$CORVEX_TEST_ETCD_ADDR/$fleet_key/solo" "$server_pid" "$concurrency")"
stop_pid "$server_pid"
# Three instances on the same cores: how the calls spread (the CPU of three
# processes is not sampled).
fleet_pids=()
for n in 1 2 3; do
  start_instance "trio$n" "$fleet_key/trio"
  fleet_pids+=("$server_pid")
done
record resolver etcd_three "$(load_at buyProductList_10 etcd_three \
  "etcd://$CORVEX_TEST_ETCD_ADDR/$fleet_key/trio" 0 "$concurrency")"
for pid in "${fleet_pids[@]}"; do stop_pid "$pid"; done

if [ "$smoke" = 1 ]; then
  python3 - "$jsonl" <<'PY'
import json, sys
bad = []
for line in open(sys.argv[1]):
    row = json.loads(line)
    if "result" not in row:
        continue
    r = row["result"]
    if r["calls"] - sum(r["errors"].values()) <= 0:
        bad.append(f'{row["scenario"]} {row["kind"]}')
if bad:
    print("no successful call in: " + ", ".join(bad))
    sys.exit(1)
print("bench smoke: every scenario answered")
PY
  # The report must still read what the tools write.
  python3 bench/report/make_report.py "$jsonl" "$work/data/scenarios.tsv" "$work/latest.md" \
    "$work/latest.png"
else
  cp "$jsonl" "$results/latest.jsonl"
  python3 bench/report/make_report.py "$results/latest.jsonl" "$work/data/scenarios.tsv" \
    "$results/latest.md" "$results/latest.png"
  echo "== wrote $results/latest.md and latest.png"
fi
