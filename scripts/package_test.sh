#!/usr/bin/env bash
# Builds the Debian package as `make package` does (scripts/package.sh) and
# checks it the way an operator meets it: the files it holds with their owners
# and modes; its control data (computed Depends, the conffile, what the
# maintainer scripts run for each dpkg action); the systemd unit; the shipped
# configuration served as-is; and the installed binaries serving the four
# methods against the test stores, then stopping on SIGTERM.
#
#   scripts/package_test.sh
#
# Needs the test stores (scripts/stores.sh start .stores/test test): their
# CORVEX_TEST_* variables, else .stores/test/env.sh. The listing data goes into
# a scratch MySQL database that is dropped again; nothing else is written.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
# shellcheck source=scripts/served_fixture.sh
source scripts/served_fixture.sh

use_test_stores
# As the unit does: libmongoc would leave a counters file per process in /dev/shm.
export MONGOC_DISABLE_SHM=1

scratch="$(mktemp -d)"
root="$scratch/root"
service_pid=""
scratch_db=""
cleanup() {
  trap - EXIT INT TERM
  if [ -n "$service_pid" ]; then kill -KILL "$service_pid" 2>/dev/null || true; fi
  if [ -n "$scratch_db" ]; then
    "${mysql_cli[@]}" -e "DROP DATABASE IF EXISTS $scratch_db" || true
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fail() {
  echo "package test: $*" >&2
  exit 1
}

# skip WHY: a check that cannot run on this machine. Under make test
# (CORVEX_REQUIRE_STORES set) every check must run, so there a skip fails.
skip() {
  if [ -n "${CORVEX_REQUIRE_STORES:-}" ] && [ "${CORVEX_REQUIRE_STORES}" != 0 ]; then
    fail "$* (CORVEX_REQUIRE_STORES is set: every check must run)"
  fi
  echo "package test: SKIPPED: $*"
}

# How this machine gives a command a mount or network namespace of its own:
# as an unprivileged user with a user namespace, or as root without one.
namespace_flags=()
if unshare --user --map-root-user --mount true 2>/dev/null; then
  namespace_flags=(--user --map-root-user)
elif [ "$(id -u)" = 0 ] && unshare --mount true 2>/dev/null; then
  namespace_flags=()
else
  namespace_flags=(none)
fi

# start_service CONFIG LISTEN TAG: runs the installed service and waits for its
# start line and for its port to take connections.
start_service() {
  local config="$1" listen="$2" tag="$3" port="${2##*:}"
  "$root/usr/bin/corvex" -f "$config" >"$scratch/$tag.out" 2>"$scratch/$tag.err" &
  service_pid=$!
  local started=0
  for _ in $(seq 150); do
    if grep -qxF "Starting rpc server at $listen..." "$scratch/$tag.out"; then
      started=1
      break
    fi
    kill -0 "$service_pid" 2>/dev/null ||
      fail "$tag: the service exited before its start line: $(cat "$scratch/$tag.err")"
    sleep 0.1
  done
  [ "$started" = 1 ] || fail "$tag: no start line within 15 s"
  for _ in $(seq 100); do
    if (: <>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    kill -0 "$service_pid" 2>/dev/null ||
      fail "$tag: the service exited after its start line: $(cat "$scratch/$tag.err")"
    sleep 0.1
  done
  fail "$tag: port $port takes no connections 10 s after the start line"
}

# stop_service TAG: SIGTERM must end the service with status 0 within 6 s.
stop_service() {
  local tag="$1" deadline
  deadline=$(($(date +%s%N) + 6000000000))
  kill -TERM "$service_pid"
  while kill -0 "$service_pid" 2>/dev/null && [ "$(date +%s%N)" -lt "$deadline" ]; do
    sleep 0.05
  done
  kill -0 "$service_pid" 2>/dev/null && fail "$tag: still running 6 s after SIGTERM"
  local status=0
  wait "$service_pid" || status=$?
  service_pid=""
  [ "$status" = 0 ] || fail "$tag: exit status $status after SIGTERM: $(cat "$scratch/$tag.err")"
}

# expect_call TARGET METHOD REQUEST RESPONSE: the installed corvex_call answers
# RESPONSE; both are compared without blanks and line breaks.
expect_call() {
  local out expected
  out="$("$root/usr/bin/corvex_call" "$1" "$2" "$3")" || fail "$2 $3 failed: $out"
  out="$(tr -d ' \n' <<<"$out")"
  expected="$(tr -d ' \n' <<<"$4")"
  [ "$out" = "$expected" ] || fail "$2 $3 answered $out, expected $expected"
}

echo "== building the package"
bash scripts/package.sh
debs=("${CORVEX_PACKAGE_BUILD:-build-package}"/corvex_*.deb)
if [ "${#debs[@]}" != 1 ] || [ ! -f "${debs[0]}" ]; then
  fail "expected one corvex_*.deb, found ${debs[*]}"
fi
deb="${debs[0]}"

echo "== contents"
expected_files="-rw-r--r-- root/root ./etc/corvex/corvex.yaml
-rw-r--r-- root/root ./lib/systemd/system/corvex.service
-rwxr-xr-x root/root ./usr/bin/corvex
-rwxr-xr-x root/root ./usr/bin/corvex_call"
listing="$(dpkg-deb -c "$deb" | awk '{print $1, $2, $6}')"
files="$(grep -v '^d' <<<"$listing" | sort)"
[ "$files" = "$expected_files" ] || fail "package files differ:
$files
expected:
$expected_files"
# Directories: root's, and only those leading to the files above.
allowed_dirs=" ./ "
while read -r _ _ path; do
  dir="$(dirname "$path")"
  while [ "$dir" != . ]; do
    allowed_dirs+="$dir/ "
    dir="$(dirname "$dir")"
  done
done <<<"$expected_files"
while read -r mode owner path; do
  [ "$mode $owner" = "drwxr-xr-x root/root" ] || fail "directory $path is $mode $owner"
  [[ "$allowed_dirs" == *" $path "* ]] || fail "unexpected directory $path"
done < <(grep '^d' <<<"$listing")

echo "== control data"
version="$(sed -n 's/^project(corvex VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
[ -n "$version" ] || fail "no project version in CMakeLists.txt"
for field in "Package=corvex" "Version=$version" "Architecture=$(dpkg --print-architecture)"; do
  value="$(dpkg-deb -f "$deb" "${field%%=*}")"
  [ "$value" = "${field#*=}" ] || fail "${field%%=*} is '$value', expected '${field#*=}'"
done
depends="$(dpkg-deb -f "$deb" Depends)"
# adduser is written by hand; the libraries come from dpkg-shlibdeps, which
# writes each with the lowest version its symbols need.
for wanted in 'adduser' 'libc6 \(>= ' 'libstdc\+\+6 \(>= ' 'libgrpc\+\+1[.0-9]* \(>= ' \
  'libprotobuf[0-9]+ \(>= ' 'libmariadb3 \(>= ' 'libmongoc-1\.0-0 \(>= ' 'libbson-1\.0-0 \(>= ' \
  'libhiredis[.0-9]+ \(>= ' 'libjemalloc2 \(>= ' 'libyaml-cpp[.0-9]+ \(>= ' 'libssl3 \(>= '; do
  grep -qE "(^|, )$wanted" <<<"$depends" || fail "Depends lacks $wanted: $depends"
done
# A sanitizer or test build would pull in these.
if grep -qE 'libasan|libubsan|libtsan|libgtest|-dev( |,|$)' <<<"$depends"; then
  fail "Depends names a build-only library: $depends"
fi

control="$scratch/control"
dpkg-deb -e "$deb" "$control"
[ "$(cat "$control/conffiles")" = /etc/corvex/corvex.yaml ] ||
  fail "conffiles is '$(cat "$control/conffiles")'"
for script in postinst prerm postrm; do
  [ "$(stat -c %a "$control/$script")" = 755 ] || fail "$script is not mode 0755"
  sh -n "$control/$script" || fail "$script does not parse"
done

# What each maintainer script runs for a dpkg action, with the account and the
# permission override present or not, on a machine booted with systemd or
# without. The commands are stubs that record their arguments, so nothing on
# this machine changes. The scripts look for a running systemd at
# /run/systemd/system: each runs in a mount namespace of its own, on an empty
# /run that holds that folder or not.
stubs="$scratch/stubs"
mkdir -p "$stubs"
for command in adduser deluser useradd userdel getent dpkg-statoverride systemctl \
  deb-systemd-invoke deb-systemd-helper; do
  cat >"$stubs/$command" <<'EOF'
#!/bin/sh
echo "${0##*/} $*" >>"$STUB_CALLS"
case "${0##*/} $1" in
  "getent passwd") [ "$STUB_USER" = present ] ;;
  "dpkg-statoverride --list") [ "$STUB_OVERRIDE" = present ] ;;
esac
EOF
  chmod +x "$stubs/$command"
done
add_user="adduser --system --group --no-create-home --home /nonexistent --quiet corvex"
add_override="dpkg-statoverride --update --add root corvex 0640 /etc/corvex/corvex.yaml"
# script action user override systemd | commands it must run (;-separated) | commands it must not run
maintainer_cases=(
  "postinst configure absent absent running|$add_user;$add_override;systemctl daemon-reload|"
  "postinst configure present present running|systemctl daemon-reload|adduser;dpkg-statoverride --update"
  "postinst configure absent absent none|$add_user;$add_override|systemctl"
  "prerm remove present present running|systemctl stop corvex.service;systemctl disable corvex.service|"
  "prerm remove present present none|systemctl disable corvex.service|systemctl stop"
  "prerm upgrade present present running||systemctl"
  "postrm remove present present running|systemctl daemon-reload|dpkg-statoverride --remove;deluser;userdel"
  "postrm remove present present none||systemctl;dpkg-statoverride --remove;deluser;userdel"
  "postrm purge present present running|systemctl daemon-reload;dpkg-statoverride --remove /etc/corvex/corvex.yaml|deluser;userdel"
  "postrm purge present present none|dpkg-statoverride --remove /etc/corvex/corvex.yaml|systemctl;deluser;userdel"
)
# run_maintainer_script SYSTEMD SCRIPT ACTION: runs it on a /run of its own
# where systemd is running (SYSTEMD=running) or not (none).
run_maintainer_script() {
  unshare "${namespace_flags[@]}" --mount sh -c '
    mount -t tmpfs corvex-test-run /run || exit 125
    if [ "$1" = running ]; then mkdir -p /run/systemd/system || exit 125; fi
    shift
    exec sh -e "$@"' sh "$@"
}
if [ "${namespace_flags[*]}" = none ]; then
  skip "no private mount namespace here (unshare): the maintainer scripts were not run"
else
  for case_line in "${maintainer_cases[@]}"; do
    IFS='|' read -r call must must_not <<<"$case_line"
    read -r script action user override systemd <<<"$call"
    calls="$scratch/calls"
    : >"$calls"
    status=0
    STUB_CALLS="$calls" STUB_USER="$user" STUB_OVERRIDE="$override" PATH="$stubs:$PATH" \
      run_maintainer_script "$systemd" "$control/$script" "$action" || status=$?
    [ "$status" = 0 ] || fail "$call: exit status $status"
    IFS=';' read -ra musts <<<"$must"
    for wanted in "${musts[@]}"; do
      grep -qxF "$wanted" "$calls" || fail "$call did not run '$wanted'; ran: $(cat "$calls")"
    done
    IFS=';' read -ra must_nots <<<"$must_not"
    for unwanted in "${must_nots[@]}"; do
      if grep -q "^$unwanted" "$calls"; then fail "$call ran '$unwanted': $(cat "$calls")"; fi
    done
  done
fi

echo "== installed files"
dpkg -x "$deb" "$root"
for binary in corvex corvex_call; do
  file -b "$root/usr/bin/$binary" | grep -q ', stripped' || fail "$binary is not stripped"
done

unit="$root/lib/systemd/system/corvex.service"
required_lines=(
  "Type=exec" "User=corvex" "Group=corvex" "ExecStart=/usr/bin/corvex -f /etc/corvex/corvex.yaml"
  "KillSignal=SIGTERM" "Restart=on-failure" "NoNewPrivileges=yes" "PrivateTmp=yes"
  "PrivateDevices=yes" "ProtectSystem=strict" "ProtectHome=yes" "CapabilityBoundingSet="
  "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX AF_NETLINK" "WantedBy=multi-user.target"
)
for line in "${required_lines[@]}"; do
  grep -qxF "$line" "$unit" || fail "the unit lacks the line $line"
done
grep -qxE 'KillMode=(mixed|main)' "$unit" || fail "the unit's KillMode must be mixed or main"
# The service's own stop takes up to 5.5 s.
stop_timeout="$(sed -n 's/^TimeoutStopSec=\([0-9]*\)s\{0,1\}$/\1/p' "$unit")"
if [ -z "$stop_timeout" ] || [ "$stop_timeout" -lt 6 ]; then
  fail "TimeoutStopSec must be 6 s or more"
fi
# Writable log folders come from a drop-in only when the configuration logs to files.
for key in LogsDirectory ReadWritePaths MemoryDenyWriteExecute; do
  if grep -q "^$key=" "$unit"; then fail "the unit sets $key"; fi
done
if command -v systemd-analyze >/dev/null; then
  # verify wants ExecStart's binary at its path: point a copy at the extracted one.
  mkdir -p "$scratch/unit"
  sed "s#^ExecStart=/usr/bin/corvex #ExecStart=$root/usr/bin/corvex #" "$unit" \
    >"$scratch/unit/corvex.service"
  # Unknown keys and bad values are only warned about, so any output fails.
  verified="$(systemd-analyze verify "$scratch/unit/corvex.service" 2>&1)" ||
    fail "systemd-analyze verify: $verified"
  [ -z "$verified" ] || fail "systemd-analyze verify: $verified"
else
  skip "systemd-analyze is not installed (Debian package systemd): the unit was not verified"
fi

echo "== the shipped configuration, as-is"
# Served in a network of its own, where its ports (8080, 9101) are free
# whatever runs on this machine and no store answers: listings answer empty.
as_is() {
  set -euo pipefail
  ip link set lo up
  start_service "$root/etc/corvex/corvex.yaml" 0.0.0.0:8080 as-is
  expect_call 127.0.0.1:8080 buyProductList '{"entId": 1}' \
    '{"errorCode": "0", "errorMsg": "", "data": []}'
  stop_service as-is
}
if [ "${namespace_flags[*]}" != none ] && unshare "${namespace_flags[@]}" --net true 2>/dev/null; then
  # A PID namespace of its own, so that the service ends with it on any way out.
  export root scratch
  unshare "${namespace_flags[@]}" --net --pid --fork --kill-child bash -c \
    "$(declare -f fail start_service stop_service expect_call as_is); as_is" ||
    fail "the shipped configuration did not serve as-is"
else
  skip "no private network namespace here (unshare): the shipped configuration was served" \
    "only through the copy below"
fi

echo "== serving from the installed files against the test stores"
scratch_db="corvex_package_${RANDOM}${RANDOM}"
load_served_fixture "$scratch_db"

port="$(free_port)"
metrics_port="$(free_port "$port")"
config="$scratch/corvex.yaml"
# The shipped file with the addresses, the account and the databases of the
# test stores; every other line stays as shipped.
awk -v listen="127.0.0.1:$port" -v metrics="$metrics_port" -v db="$scratch_db" '
  $1 == "ListenOn:" { value = listen }
  $1 == "Port:" { value = metrics }
  $1 == "Address:" { value = ENVIRON["CORVEX_TEST_MYSQL_ADDR"] }
  $1 == "UserName:" { value = ENVIRON["CORVEX_TEST_MYSQL_USER"] }
  $1 == "PassWord:" {
    value = ENVIRON["CORVEX_TEST_MYSQL_PASS"]
    gsub(/\047/, "\047\047", value)
    value = "\047" value "\047"
  }
  $1 == "DBName:" || $1 == "DbName:" { value = db }
  $1 == "MongodbAddr:" { value = ENVIRON["CORVEX_TEST_MONGO_ADDR"] }
  $1 == "RedisAddrs:" { value = "newother=" ENVIRON["CORVEX_TEST_REDIS_ADDR"] }
  value != "" { $0 = substr($0, 1, index($0, ":")) " " value; value = ""; rewritten++ }
  { print }
  END { exit rewritten != 9 }
' "$root/etc/corvex/corvex.yaml" >"$config" ||
  fail "the shipped configuration lacks one of the nine keys the test rewrites"

start_service "$config" "127.0.0.1:$port" stores
target="127.0.0.1:$port"
check_served_fixture "$target"
stop_service stores

echo "package test passed: $deb"
