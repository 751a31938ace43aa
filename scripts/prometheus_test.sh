#!/usr/bin/env bash
# Checks the operators' kit (deploy/prometheus, deploy/grafana) and the metrics
# it is built on:
#   - the rules: promtool's check and unit tests (corvex.rules.test.yml), the
#     example configuration and the blackbox exporter's module;
#   - the optimized binary (build-opt/corvex) serving the fixture on the test
#     stores, registered in their etcd: its /metrics, before and after the four
#     methods ran, passes `promtool check metrics` and holds what the rules use;
#     the blackbox exporter's gRPC health probe succeeds while it serves and
#     fails once it stopped;
#   - every expression of the rules and the dashboard names a series that the
#     live expositions serve or that the rules record.
#
#   scripts/prometheus_test.sh
#
# Needs the test stores (scripts/stores.sh start .stores/test test): their
# CORVEX_TEST_* variables, else .stores/test/env.sh. The fixture goes into a
# scratch MySQL database that is dropped again. Every check runs even when an
# earlier one failed; the last line counts them, and the status is 1 when any
# failed.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
# shellcheck source=scripts/served_fixture.sh
source scripts/served_fixture.sh

use_test_stores
export MONGOC_DISABLE_SHM=1

opt_build="${CORVEX_OPT_BUILD:-build-opt}"
corvex="$opt_build/corvex"
corvex_call="$opt_build/corvex_call"
rules=deploy/prometheus/corvex.rules.yml
dashboard=deploy/grafana/corvex.json

scratch="$(mktemp -d)"
service_pid=""
blackbox_pid=""
scratch_db="corvex_prometheus_${RANDOM}${RANDOM}"
cleanup() {
  trap - EXIT INT TERM
  for pid in "$service_pid" "$blackbox_pid"; do
    if [ -n "$pid" ]; then
      kill -KILL "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
  "${mysql_cli[@]}" -e "DROP DATABASE IF EXISTS $scratch_db" || true
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fail() {
  echo "$*" >&2
  exit 1
}

# expect_call TARGET METHOD REQUEST RESPONSE: corvex_call answers RESPONSE
# (JSON, compared without blanks and line breaks).
expect_call() {
  local out expected
  out="$("$corvex_call" "$1" "$2" "$3")" || fail "corvex_call $2 $3 failed: $out"
  out="$(tr -d ' \n' <<<"$out")"
  expected="$(tr -d ' \n' <<<"$4")"
  [ "$out" = "$expected" ] || fail "corvex_call $2 $3 answered $out, expected $expected"
}

passed=0
failed=0
# check NAME COMMAND...: runs COMMAND in a subshell that stops at its first
# failing command (it runs in the background, so errexit holds inside it), and
# shows its output only when it failed.
check() {
  local name="$1"
  shift
  ("$@") >"$scratch/check.log" 2>&1 &
  if wait $!; then
    passed=$((passed + 1))
    echo "ok    $name"
  else
    failed=$((failed + 1))
    echo "FAIL  $name"
    sed 's/^/      /' "$scratch/check.log"
  fi
}

# ---- the rules and configurations

# Debian's Prometheus is built without Kubernetes discovery, so the scrape jobs
# are checked with static targets in its place; the rest is checked as written.
check_config() {
  mkdir -p "$scratch/config"
  sed -e 's/^\( *\)kubernetes_sd_configs:$/\1static_configs:/' \
    -e 's/^\( *\)- role: pod$/\1- targets: ["127.0.0.1:1"]/' \
    deploy/prometheus/prometheus.yml >"$scratch/config/prometheus.yml"
  grep -q kubernetes_sd_configs "$scratch/config/prometheus.yml" &&
    fail "a Kubernetes discovery block was not replaced"
  cp "$rules" "$scratch/config/"
  promtool check config "$scratch/config/prometheus.yml"
}

# The scrape jobs find the pods by what deploy/kubernetes gives them: the
# name label, the scrape annotation and the two ports by name.
check_manifest() {
  python3 - deploy/kubernetes/deployment.yaml <<'PY'
import sys, yaml
pod = yaml.safe_load(open(sys.argv[1]))["spec"]["template"]
labels, annotations = pod["metadata"]["labels"], pod["metadata"]["annotations"]
ports = {p["name"]: p["containerPort"] for c in pod["spec"]["containers"] for p in c.get("ports", [])}
wanted = [
    (labels.get("app.kubernetes.io/name"), "corvex", "label app.kubernetes.io/name"),
    (annotations.get("prometheus.io/scrape"), "true", "annotation prometheus.io/scrape"),
    (annotations.get("prometheus.io/port"), str(ports.get("metrics")), "annotation prometheus.io/port"),
    ("grpc" in ports and "metrics" in ports, True, "container ports named grpc and metrics"),
]
bad = [f"{what}: {got!r}, the scrape jobs need {want!r}" for got, want, what in wanted if got != want]
print("\n".join(bad))
sys.exit(1 if bad else 0)
PY
}

echo "== rules and configurations"
check "promtool check rules" promtool check rules "$rules"
check "promtool test rules" promtool test rules deploy/prometheus/corvex.rules.test.yml
check "promtool check config (prometheus.yml)" check_config
check "the pods carry what the scrape jobs select" check_manifest
check "blackbox exporter module (blackbox.yml)" \
  prometheus-blackbox-exporter --config.check --config.file=deploy/prometheus/blackbox.yml

# ---- the service as it runs

fetch() { # URL FILE
  curl -fsS --max-time 10 -o "$2" "$1"
}

# lint FILE: promtool's parse and lint of an exposition, read on standard input.
lint() {
  local problems
  problems="$(promtool check metrics <"$1" 2>&1)" || fail "promtool check metrics: $problems"
  [ -z "$problems" ] || fail "promtool check metrics: $problems"
}

port="$(free_port)"
metrics_port="$(free_port "$port")"
target="127.0.0.1:$port"
etcd_key="corvex-prometheus-test/$RANDOM$RANDOM"

start_service() {
  [ -x "$corvex" ] && [ -x "$corvex_call" ] ||
    fail "no $corvex or $corvex_call: build them (ninja -C $opt_build corvex corvex_call)"
  load_served_fixture "$scratch_db"
  cat >"$scratch/corvex.yaml" <<EOF
Name: corvex.rpc
ListenOn: "$target"
Mode: test
Prometheus:
  Host: 127.0.0.1
  Port: $metrics_port
  Path: /metrics
Etcd:
  Hosts:
    - $CORVEX_TEST_ETCD_ADDR
  Key: $etcd_key
Mysql:
  Zorva:
    Address: $CORVEX_TEST_MYSQL_ADDR
    UserName: "$CORVEX_TEST_MYSQL_USER"
    PassWord: "$CORVEX_TEST_MYSQL_PASS"
    DBName: $scratch_db
    MaxOpenConns: 0
    MaxIdleConns: 0
Mongo:
  Lumo:
    MongodbAddr: $CORVEX_TEST_MONGO_ADDR
    Size: 5
    DbName: corvex_prometheus
RedisAddrs: newother=$CORVEX_TEST_REDIS_ADDR
EOF
  echo "$port" >"$scratch/port"
}

echo "== $corvex serving the fixture"
serving=0
check "the fixture's database" start_service
if [ -f "$scratch/port" ]; then
  "$corvex" -f "$scratch/corvex.yaml" >"$scratch/corvex.out" 2>"$scratch/corvex.err" &
  service_pid=$!
  for _ in $(seq 300); do
    if fetch "http://127.0.0.1:$metrics_port/metrics" "$scratch/start.prom" 2>/dev/null &&
      (: <>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      serving=1
      break
    fi
    kill -0 "$service_pid" 2>/dev/null || break
    sleep 0.1
  done
fi
served() { [ "$serving" = 1 ] || fail "the service is not serving: $(cat "$scratch/corvex.err" 2>/dev/null)"; }
check "the service serves gRPC and /metrics" served

lint_at_start() {
  served
  lint "$scratch/start.prom"
}
check "promtool check metrics: /metrics before any call" lint_at_start

check "the four methods answer the fixture" check_served_fixture "$target"

# What the rules and the dashboard are built on, as the calls above left it.
metrics_after_calls() {
  served
  fetch "http://127.0.0.1:$metrics_port/metrics" "$scratch/calls.prom"
  lint "$scratch/calls.prom"
  local line
  for line in \
    'rpc_server_requests_code_total{method="/Corvex/AddUsePerson",code="OK"} 1' \
    'rpc_server_request_duration_seconds_count{method="/Corvex/UsePersonList"} 2' \
    'rpc_server_request_duration_seconds_bucket{method="/Corvex/BuyProductList",le="+Inf"} 1' \
    'rpc_server_registered 1' \
    'rpc_server_operations_limit 10000' \
    'store_mysql_connections{state="waiting"} 0'; do
    grep -qxF "$line" "$scratch/calls.prom" || fail "no line '$line' in /metrics"
  done
  # Seconds, not milliseconds: the fixture's calls take well under 2.5 s.
  grep -qE '^rpc_server_request_duration_seconds_bucket\{method="/Corvex/BuyProductList",le="2.5"\} 1$' \
    "$scratch/calls.prom" || fail "the listing took 2.5 s or more, or is not counted in seconds"
}
check "promtool check metrics: /metrics after the calls, with what the rules use" metrics_after_calls

# The health probe of job corvex-health, as Prometheus would scrape it.
blackbox_port="$(free_port "$port")"
probe() { # FILE: the probe's exposition
  fetch "http://127.0.0.1:$blackbox_port/probe?module=grpc_health&target=$target" "$1"
}
prometheus-blackbox-exporter --config.file=deploy/prometheus/blackbox.yml \
  --web.listen-address="127.0.0.1:$blackbox_port" >"$scratch/blackbox.log" 2>&1 &
blackbox_pid=$!
probe_serving() {
  served
  for _ in $(seq 100); do
    probe "$scratch/probe.prom" 2>/dev/null && break
    sleep 0.1
  done
  grep -qx 'probe_success 1' "$scratch/probe.prom" ||
    fail "the probe of a serving instance: $(cat "$scratch/probe.prom" "$scratch/blackbox.log")"
}
check "the blackbox exporter's gRPC health probe succeeds" probe_serving

names() {
  served
  [ -s "$scratch/probe.prom" ] || fail "no probe exposition to read"
  python3 scripts/check_metric_names.py --exposition "$scratch/calls.prom" \
    --exposition "$scratch/probe.prom" --rules "$rules" --dashboard "$dashboard"
}
check "the rules and the dashboard name only served or recorded series" names

# Stopped from here: the service is this shell's child, not the check's.
stop_status="not started"
if [ "$serving" = 1 ]; then
  kill -TERM "$service_pid"
  wait "$service_pid" && stop_status=0 || stop_status=$?
  service_pid=""
fi
stopped() {
  served
  [ "$stop_status" = 0 ] || fail "the service ended with status $stop_status: $(cat "$scratch/corvex.err")"
  probe "$scratch/probe-stopped.prom"
  grep -qx 'probe_success 0' "$scratch/probe-stopped.prom" ||
    fail "the probe of a stopped instance: $(cat "$scratch/probe-stopped.prom")"
}
check "SIGTERM ends the service with status 0, and then the health probe fails" stopped

echo "prometheus checks: $passed passed, $failed failed"
[ "$failed" = 0 ]
