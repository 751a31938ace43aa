#!/usr/bin/env bash
# Interoperability and conformance of the served binary: the corvex binary,
# in test mode (reflection on) on the test stores with the served fixture,
# called by clients that are not ours:
#   1. Python grpcio: the four methods answer byte for byte what the grpc++
#      client (corvex_call) gets, and the server's errors keep their texts;
#   2. grpcurl, through reflection: list, describe, a call with JSON;
#   3. grpc-health-probe: SERVING;
#   4. grpc-go (go_client/): one connection held with keepalive; a held-up
#      call ended by the server's own time-out, well before its deadline;
#   5. h2spec: every case recorded as passing (h2_conformance_passing.txt) still
#      passes, and the service still answers afterwards;
#   6. hand-made HTTP/2 (go_client/h2edge/): the wire's edge cases.
#
#   tests/interop/run.sh CORVEX CORVEX_CALL
#
# serves CORVEX on a free port, or on CORVEX_INTEROP_PORT when set. Needs the
# test stores (scripts/stores.sh start .stores/test test) and Go and Python 3;
# the clients install on first use (scripts/interop_tools.sh).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
# shellcheck source=scripts/served_fixture.sh
source scripts/served_fixture.sh

[ $# = 2 ] || {
  echo "usage: tests/interop/run.sh CORVEX CORVEX_CALL" >&2
  exit 2
}
corvex="$(realpath "$1")"
corvex_call="$(realpath "$2")"

# The h2spec cases this server passes, by id, one a line; each must go on
# passing (the file says which are left out, and why).
h2spec_passing="$PWD/tests/interop/h2_conformance_passing.txt"

use_test_stores
export MONGOC_DISABLE_SHM=1
tools="$PWD/.tools"
scratch="$(mktemp -d)"
service_pid=""
timeout_pid=""
lock_pid=""
scratch_db=""
cleanup() {
  trap - EXIT INT TERM
  if [ -n "$lock_pid" ]; then
    # Ending the client alone would leave the table locked for the sleep's length.
    "${mysql_cli[@]}" -e "KILL $(head -n 1 "$scratch/lock.out")" 2>/dev/null || true
    kill -KILL "$lock_pid" 2>/dev/null || true
  fi
  for pid in $service_pid $timeout_pid; do
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  if [ -n "$scratch_db" ]; then
    "${mysql_cli[@]}" -e "DROP DATABASE IF EXISTS $scratch_db" || true
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fail() {
  echo "interop: FAIL: $*" >&2
  exit 1
}
for tool in go python3 mariadb; do
  command -v "$tool" >/dev/null || fail "$tool is not installed"
done

# wait_for_port PORT PID ERR: waits until the corvex of PID takes connections
# on PORT; fails with its standard error ERR when it exits or never does.
wait_for_port() {
  for _ in $(seq 300); do
    if (: <>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    kill -0 "$2" 2>/dev/null || fail "corvex exited: $(cat "$3")"
    sleep 0.1
  done
  fail "port $1 takes no connections after 30 s"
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

echo "== tools"
bash scripts/interop_tools.sh "$tools"
# The Go the tools were built with, fetched there when the system's is too old.
export PATH="$tools/bin:$PATH" GOTOOLCHAIN=local
python="$tools/venv/bin/python"
go -C tests/interop/go_client build -o "$scratch/go_client" .
go -C tests/interop/go_client build -o "$scratch/h2edge" ./h2edge

echo "== serving the fixture"
scratch_db="corvex_interop_${RANDOM}${RANDOM}"
load_served_fixture "$scratch_db"
# Enterprise 9003 bought 10,000 products: an answer of about 460 KB, many
# times the HTTP/2 windows.
"${mysql_cli[@]}" "$scratch_db" -e "
  INSERT INTO quorvane_wait_empower
      (id, ent_id, product_type, use_count, empower_count, province_count, end_time, create_time)
  SELECT 100000 + seq, 9003, '数据报告', seq % 7, 10, seq % 3, '2027-06-30 23:59:59',
         '2025-01-01 00:00:00' + INTERVAL seq SECOND
  FROM seq_1_to_10000"

port="${CORVEX_INTEROP_PORT:-$(free_port)}"
target="127.0.0.1:$port"
cat >"$scratch/corvex.yaml" <<EOF
Name: corvex.rpc
ListenOn: "$target"
Mode: test
Timeout: 10000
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
    DbName: corvex_interop
RedisAddrs: newother=$CORVEX_TEST_REDIS_ADDR
EOF
"$corvex" -f "$scratch/corvex.yaml" >"$scratch/corvex.out" 2>"$scratch/corvex.err" &
service_pid=$!
wait_for_port "$port" "$service_pid" "$scratch/corvex.err"
# The same service once more, with a time-out of its own far below the
# deadline a caller sends, so that the server, not the caller, ends a call
# held up behind a lock (4.).
short_timeout_ms=1000
timeout_port="$(free_port "$port")"
sed -e "s/^ListenOn: .*/ListenOn: \"127.0.0.1:$timeout_port\"/" \
  -e "s/^Timeout: .*/Timeout: $short_timeout_ms/" "$scratch/corvex.yaml" >"$scratch/short_timeout.yaml"
"$corvex" -f "$scratch/short_timeout.yaml" >"$scratch/short_timeout.out" \
  2>"$scratch/short_timeout.err" &
timeout_pid=$!
wait_for_port "$timeout_port" "$timeout_pid" "$scratch/short_timeout.err"
# The grpc++ client sees the fixture's answers, writes included.
check_served_fixture "$target"

echo "== 1. Python grpcio against corvex_call"
# Both clients' answers, in hex, must be the same bytes. The writes come in
# pairs that leave the seats as they were, so each client meets the same rows.
seat_of() { # the seat of member $1 on product 901
  "${mysql_cli[@]}" -N "$scratch_db" -e \
    "SELECT id FROM quorvane_power WHERE wait_empower_id = 901 AND ent_user_id = $1 AND status = 1"
}
same_answer() { # METHOD JSON: one call per client, same bytes
  local ours theirs
  ours="$("$corvex_call" --wire "$target" "$1" "$2")" || fail "corvex_call $1 $2: $ours"
  theirs="$("$python" tests/interop/grpcio_call.py "$target" "$1" "$2")" || fail "grpcio $1 $2: $theirs"
  [ "$ours" = "$theirs" ] || fail "$1 $2: grpcio got $theirs, corvex_call $ours"
  echo "$ours"
}
expect_hex() { # METHOD JSON HEX
  local got
  got="$(same_answer "$1" "$2")"
  [ "$got" = "$3" ] || fail "$1 $2 answered $got, expected $3"
}
same_answer buyProductList '{"entId": 9001}' >/dev/null
same_answer usePersonList '{"waitEmpowerId": 901}' >/dev/null
same_answer buyProductList '{"entId": 9003}' >"$scratch/big.hex"
big_size=$(($(wc -c <"$scratch/big.hex") / 2))
[ "$big_size" -gt 400000 ] || fail "the 10,000-row answer has only $big_size bytes"
# An enterprise without products: the empty message, zero bytes.
expect_hex buyProductList '{"entId": 424242}' ""
# 张伟 (90001) gets a seat from grpcio and loses it through corvex_call, then
# the other way round: every grant and every revocation answers status 1.
call_with() { # CLIENT METHOD JSON
  case "$1" in
    grpcio) "$python" tests/interop/grpcio_call.py "$target" "$2" "$3" ;;
    corvex_call) "$corvex_call" --wire "$target" "$2" "$3" ;;
  esac
}
for step in "grpcio addUsePerson" "corvex_call delUsePerson" "corvex_call addUsePerson" \
  "grpcio delUsePerson"; do
  read -r client method <<<"$step"
  request='{"waitEmpowerId": 901, "entUserId": 90001, "entId": 9001}'
  if [ "$method" = delUsePerson ]; then request="{\"quorvanePowerId\": $(seat_of 90001)}"; fi
  answer="$(call_with "$client" "$method" "$request")" || fail "$client $method: $answer"
  [ "$answer" = 1a020801 ] || fail "$client $method $request answered '$answer', expected 1a020801"
done
[ -z "$(seat_of 90001)" ] || fail "张伟 still holds a seat after the revocations"
# The server's own errors, as grpcio reports them: path, code, text.
error_cases=(
  "/Corvex/addUsePerson|0880|13|grpc: error unmarshalling request: proto: cannot parse invalid wire-format data"
  "/Corvex/BuyProductList||12|unknown method BuyProductList for service Corvex"
  "/corvex/buyProductList||12|unknown service corvex"
)
for case_line in "${error_cases[@]}"; do
  IFS='|' read -r path request code message <<<"$case_line"
  if got="$("$python" tests/interop/grpcio_call.py "$target" --raw "$path" "$request" 2>&1)"; then
    fail "grpcio $path answered OK: $got"
  fi
  [ "$got" = "code $code: $message" ] || fail "grpcio $path: '$got', expected 'code $code: $message'"
done
echo "grpcio and corvex_call got the same bytes; errors as expected"

echo "== 2. grpcurl through reflection"
listed="$("$tools/bin/grpcurl" -plaintext "$target" list)" || fail "grpcurl list: $listed"
for service in Corvex grpc.health.v1.Health grpc.reflection.v1alpha.ServerReflection; do
  grep -qxF "$service" <<<"$listed" || fail "grpcurl list lacks $service: $listed"
done
described="$("$tools/bin/grpcurl" -plaintext "$target" describe Corvex)" ||
  fail "grpcurl describe: $described"
for method in "rpc buyProductList ( .BuyProductListReq ) returns ( .BuyProductListResp );" \
  "rpc usePersonList ( .UsePersonListReq ) returns ( .UsePersonListResp );" \
  "rpc addUsePerson ( .AddUsePersonReq ) returns ( .AddUsePersonResp );" \
  "rpc delUsePerson ( .DelUsePersonReq ) returns ( .AddUsePersonResp );"; do
  grep -qF "$method" <<<"$described" || fail "grpcurl describe Corvex lacks $method: $described"
done
answer="$("$tools/bin/grpcurl" -plaintext -d '{"waitEmpowerId": 901}' "$target" \
  Corvex/usePersonList)" || fail "grpcurl call: $answer"
# grpcurl writes the fields by their names in the .proto file.
expected='{"data":[{"quorvane_power_id":"95002","name":"李娜","phone":"13800009002"}]}'
[ "$(tr -d ' \n' <<<"$answer")" = "$expected" ] || fail "grpcurl usePersonList: $answer"
echo "grpcurl listed, described and called Corvex"

echo "== 3. grpc-health-probe"
probe="$("$tools/bin/grpc-health-probe" -addr "$target" 2>&1)" || fail "grpc-health-probe: $probe"
[ "$probe" = "status: SERVING" ] || fail "grpc-health-probe said $probe"
echo "$probe"

echo "== 4. grpc-go"
answer_9001="$("$corvex_call" --wire "$target" buyProductList '{"entId": 9001}')"
# grpc-go pings an idle connection 10 s in at the soonest; held 12 s with a
# 1 s ping time-out, the connection would have closed had the ping gone
# unanswered.
"$scratch/go_client" -addr "$target" -answer "$answer_9001" -hold 12s
# A listing held up behind a table lock, released by ending the lock's session.
"${mysql_cli[@]}" --unbuffered -N "$scratch_db" -e "SELECT CONNECTION_ID();
  LOCK TABLES quorvane_wait_empower WRITE; SELECT 'locked'; DO SLEEP(60)" \
  >"$scratch/lock.out" 2>"$scratch/lock.err" &
lock_pid=$!
for _ in $(seq 100); do
  grep -qx locked "$scratch/lock.out" && break
  sleep 0.1
done
grep -qx locked "$scratch/lock.out" || fail "the table lock was not taken"
"$scratch/go_client" -addr "127.0.0.1:$timeout_port" -blocked -server-timeout "${short_timeout_ms}ms"
"${mysql_cli[@]}" -e "KILL $(head -n 1 "$scratch/lock.out")"
wait "$lock_pid" || true
lock_pid=""

echo "== 5. h2spec"
mkdir "$scratch/h2spec"
python3 tests/interop/conformance_run.py "$tools/bin/h2spec" 127.0.0.1 "$port" "$scratch/h2spec" \
  "$scratch/h2spec.passed" >"$scratch/h2spec.out"
cat "$scratch/h2spec.out"
[ -s "$scratch/h2spec.passed" ] || fail "conformance_run.py recorded no passing case"
# Each recorded case that did not pass, with what h2spec said of it.
regressed=""
while read -r case_id; do
  grep -qxF "$case_id" "$scratch/h2spec.passed" && continue
  said="$(grep -F " $case_id " "$scratch/h2spec.out" | sed 's/^ *//' || true)"
  regressed+=$'\n'"  ${said:-$case_id (not run)}"
done < <(grep -v '^#' "$h2spec_passing" | grep .)
[ -z "$regressed" ] || fail "h2spec cases that passed before fail now:$regressed"
# A case passing now that the list does not name yet: to be added, so that
# it stays passing.
while read -r case_id; do
  grep -qwF -- "$case_id" "$h2spec_passing" ||
    echo "h2spec $case_id passes now: add it to tests/interop/h2_conformance_passing.txt"
done <"$scratch/h2spec.passed"
kill -0 "$service_pid" 2>/dev/null || fail "corvex died during h2spec: $(tail -n 20 "$scratch/corvex.err")"
expect_call "$target" usePersonList '{"waitEmpowerId": 901}' '
  {"errorCode": "0", "errorMsg": "", "data": [
    {"quorvanePowerId": "95002", "name": "李娜", "email": "", "phone": "13800009002",
     "department": "", "role": ""}]}'

echo "== 6. HTTP/2 edge cases"
"$scratch/h2edge" -addr "$target" -answer "$answer_9001" -big-answer "$scratch/big.hex"

kill -0 "$service_pid" 2>/dev/null || fail "corvex died: $(tail -n 20 "$scratch/corvex.err")"
echo "interop: all checks passed"
