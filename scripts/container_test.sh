#!/usr/bin/env bash
# Checks what runs the service in containers.
#
# The Kubernetes manifests (deploy/kubernetes): decoded strictly into
# Kubernetes' own API types by the checker in deploy/kubernetes/check, whose
# tests break each manifest the ways an edit could and expect the fault named.
#
# The image (scripts/image.sh, reusing the package build and the cached Debian
# root): what it holds; then, from outside, a container of it run as a pod
# runs it, with its configuration joined from the manifests' ConfigMap and
# Secret by the image's sed as the init container does, pointed at the test
# stores: the start line, the four methods answering a fixture's rows and
# seats, the health service SERVING, the etcd key holding POD_IP:port, the
# process's user, and `podman stop` ending it with status 0 within 6 s with
# the key gone.
#
#   scripts/container_test.sh
#
# Needs the test stores (scripts/stores.sh start .stores/test test): their
# CORVEX_TEST_* variables, else .stores/test/env.sh. The listing data goes into
# a scratch MySQL database that is dropped again. Needs root for podman (as
# another user it goes on through sudo).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
# shellcheck source=scripts/served_fixture.sh
source scripts/served_fixture.sh

use_test_stores

fail() {
  echo "container test: $*" >&2
  exit 1
}

version="$(sed -n 's/^project(corvex VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
[ -n "$version" ] || fail "no project version in CMakeLists.txt"
scratch="$(mktemp -d)"
chmod 755 "$scratch"

echo "== manifests"
(
  cd deploy/kubernetes/check
  go vet ./...
  go test -count=1 ./...
  go run . -version "$version" -parts "$scratch/parts" ..
  go build -o "$scratch/grpcprobe" ./grpcprobe
)

echo "== image"
started=$(date +%s)
bash scripts/package.sh
debs=("${CORVEX_PACKAGE_BUILD:-build-package}"/corvex_*.deb)
bash scripts/image.sh "${debs[0]}"
echo "image built in $(($(date +%s) - started)) s"
image="corvex:$version"
call="${CORVEX_PACKAGE_BUILD:-build-package}/corvex_call"
[ -x "$call" ] || fail "no corvex_call at $call"

# crun refuses this kind of machine's cgroups and podman's default ulimits
# exceed what a nested container may set: runc and the cgroupfs manager work
# everywhere these tests run.
containers_conf="$scratch/containers.conf"
printf '[containers]\ndefault_ulimits = []\n[engine]\ncgroup_manager = "cgroupfs"\n' >"$containers_conf"
export CONTAINERS_CONF="$containers_conf"
podman_cli=(podman --runtime runc)
[ "$(id -u)" = 0 ] || podman_cli=(sudo --preserve-env=CONTAINERS_CONF podman --runtime runc)
podman() { command "${podman_cli[@]}" "$@"; }

container=""
scratch_db=""
etcd_key="corvex-container-test-${RANDOM}${RANDOM}"
etcdctl_cli=(env ETCDCTL_API=3 etcdctl --endpoints="$CORVEX_TEST_ETCD_ADDR")
cleanup() {
  trap - EXIT INT TERM
  if [ -n "$container" ]; then podman rm --force --time 0 "$container" >/dev/null 2>&1 || true; fi
  if [ -n "$scratch_db" ]; then "${mysql_cli[@]}" -e "DROP DATABASE IF EXISTS $scratch_db" || true; fi
  "${etcdctl_cli[@]}" del --prefix "$etcd_key" >/dev/null 2>&1 || true
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "== image contents"
[ "$(podman image inspect --format '{{.Config.User}} {{.Config.StopSignal}} {{json .Config.Entrypoint}} {{json .Config.Cmd}}' "$image")" = \
  '10001:10001 SIGTERM ["/usr/bin/corvex"] ["-f","/etc/corvex/corvex.yaml"]' ] ||
  fail "image settings: $(podman image inspect --format '{{json .Config}}' "$image")"
listing_container="$(podman create "$image")"
podman export "$listing_container" | tar -tv >"$scratch/listing"
podman export "$listing_container" | tar -xO etc/passwd >"$scratch/passwd"
podman rm "$listing_container" >/dev/null
paths="$(awk '{ print $6 }' "$scratch/listing" | sed 's#^\./##')"
grep -qx 'usr/bin/corvex' <<<"$paths" || fail "the image lacks usr/bin/corvex"
# Shells, compilers, package tools and their caches or lists, by path.
forbidden='^usr/s?bin/(sh|bash|dash|rbash|busybox|perl|python3?|gcc|g\+\+|cc|c\+\+|cpp|clang|ld|as|apt|apt-get|dpkg)$'
forbidden+='|^usr/lib/gcc/|^usr/libexec/gcc/|^var/cache/apt/|^var/lib/apt/|^etc/apt/|^var/cache/debconf/'
if grep -E "$forbidden" <<<"$paths"; then fail "the image holds the paths above"; fi
grep -qx 'corvex:x:10001:10001:.*' "$scratch/passwd" || fail "no account corvex with uid 10001 in the image"
grep -E '^-.* etc/corvex/corvex.yaml$|^-.* \./etc/corvex/corvex.yaml$' "$scratch/listing" |
  grep -q '^-rw-r----- root/corvex ' || fail "the shipped configuration is not root:corvex 0640"

echo "== the configuration, joined as a pod joins it"
scratch_db="corvex_container_${RANDOM}${RANDOM}"
load_served_fixture "$scratch_db"

port="$(free_port)"
metrics_port="$(free_port "$port")"
pod_ip=192.0.2.41
# The manifests' parts with the test stores' addresses, account and databases
# and free ports; every other line stays as in the ConfigMap and the Secret.
parts="$scratch/parts/etc/corvex-parts"
rewrite() {
  local file="$1" expected="$2"
  awk -v listen="0.0.0.0:$port" -v metrics="$metrics_port" -v db="$scratch_db" -v key="$etcd_key" '
    $1 == "ListenOn:" { value = listen }
    $1 == "Port:" { value = metrics }
    $1 == "-" && $2 ~ /:2379$/ { sub(/[^ ]+$/, ENVIRON["CORVEX_TEST_ETCD_ADDR"]); rewritten++ }
    $1 == "Key:" { value = key }
    $1 == "Address:" { value = ENVIRON["CORVEX_TEST_MYSQL_ADDR"] }
    $1 == "UserName:" { value = ENVIRON["CORVEX_TEST_MYSQL_USER"] }
    $1 == "PassWord:" {
      value = ENVIRON["CORVEX_TEST_MYSQL_PASS"]
      gsub(/\047/, "\047\047", value)
      value = "\047" value "\047"
    }
    $1 == "DBName:" { value = db }
    $1 == "MongodbAddr:" { value = ENVIRON["CORVEX_TEST_MONGO_ADDR"] }
    $1 == "RedisAddrs:" { value = "newother=" ENVIRON["CORVEX_TEST_REDIS_ADDR"] }
    value != "" { $0 = substr($0, 1, index($0, ":")) " " value; value = ""; rewritten++ }
    { print }
    END { exit rewritten != '"$expected"' }
  ' "$file" >"$file.new" || fail "$file lacks one of the $expected keys the test rewrites"
  mv "$file.new" "$file"
}
rewrite "$parts/settings/corvex.yaml" 6
rewrite "$parts/stores/mysql.yaml" 4
chmod -R a+rX "$scratch/parts"
mkdir -m 777 "$scratch/config"
# The image names its PATH: not every container engine adds one, and the
# init container's command is a bare name.
podman image inspect --format '{{range .Config.Env}}{{println .}}{{end}}' "$image" |
  grep -q '^PATH=' || fail "the image sets no PATH"
# The init container's command exactly as the Deployment writes it.
init_command="$(python3 -c '
import json, sys, yaml
for doc in yaml.safe_load_all(open(sys.argv[1])):
    if doc and doc.get("kind") == "Deployment":
        print(json.dumps(doc["spec"]["template"]["spec"]["initContainers"][0]["command"]))
' deploy/kubernetes/deployment.yaml)"
[ -n "$init_command" ] || fail "no init container in deploy/kubernetes/deployment.yaml"
podman run --rm --network none --read-only --cap-drop all --security-opt no-new-privileges \
  -v "$parts/settings:/etc/corvex-parts/settings:ro" -v "$parts/stores:/etc/corvex-parts/stores:ro" \
  -v "$scratch/config:/etc/corvex" --entrypoint "$init_command" "$image"
cat "$parts/settings/corvex.yaml" "$parts/stores/mysql.yaml" | cmp -s - "$scratch/config/corvex.yaml" ||
  fail "the image's sed did not join the configuration's parts"

echo "== serving from the container against the test stores"
# As the Deployment runs it: read-only root, no capabilities, no new privileges.
container="$(podman run --detach --network host --read-only --cap-drop all \
  --security-opt no-new-privileges --env POD_IP="$pod_ip" \
  -v "$scratch/config:/etc/corvex:ro" "$image")"
container_state() { podman inspect --format '{{.State.Status}} {{.State.ExitCode}}' "$container"; }
# Standard output and standard error of the container so far.
container_logs() {
  podman logs "$container" >"$scratch/stdout" 2>"$scratch/stderr" || true
  cat "$scratch/stdout" "$scratch/stderr"
}
started_line="Starting rpc server at 0.0.0.0:$port..."
started=0
for _ in $(seq 150); do
  container_logs >/dev/null
  if grep -qxF "$started_line" "$scratch/stdout"; then
    started=1
    break
  fi
  [ "$(container_state)" = "running 0" ] ||
    fail "the container ended before its start line ($(container_state)): $(container_logs)"
  sleep 0.1
done
[ "$started" = 1 ] || fail "no start line within 15 s: $(container_logs)"
listening=0
for _ in $(seq 100); do
  if (: <>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    listening=1
    break
  fi
  [ "$(container_state)" = "running 0" ] ||
    fail "the container ended after its start line: $(container_logs)"
  sleep 0.1
done
[ "$listening" = 1 ] || fail "port $port takes no connections 10 s after the start line"

# The user the process runs as, seen from the host and named by the image.
pid="$(podman inspect --format '{{.State.Pid}}' "$container")"
uids="$(awk '$1 == "Uid:" { print $2, $3, $4, $5 }' "/proc/$pid/status")"
[ "$uids" = "10001 10001 10001 10001" ] || fail "the service runs with the uids $uids"
echo "memory of the service after its start: $(awk '$1 == "VmRSS:" { print $2, $3 }' "/proc/$pid/status")"
[ "$(podman top "$container" user | sed -n 2p | tr -d ' ')" = corvex ] ||
  fail "the service's user is not named corvex: $(podman top "$container" user)"

health="$("$scratch/grpcprobe" "127.0.0.1:$port" 2>&1)" || fail "health check failed: $health"
[ "$health" = SERVING ] || fail "health answered $health"

expect_call() {
  local out expected
  out="$("$call" "$1" "$2" "$3")" || fail "$2 $3 failed: $out"
  out="$(tr -d ' \n' <<<"$out")"
  expected="$(tr -d ' \n' <<<"$4")"
  [ "$out" = "$expected" ] || fail "$2 $3 answered $out, expected $expected"
}
target="127.0.0.1:$port"
check_served_fixture "$target"

# Listening on 0.0.0.0, the service publishes the pod's address.
registered="$("${etcdctl_cli[@]}" get --prefix "$etcd_key/")"
[ "$(sed -n 2p <<<"$registered")" = "$pod_ip:$port" ] && [ "$(wc -l <<<"$registered")" = 2 ] ||
  fail "etcd holds under $etcd_key/: '$registered', expected one key with $pod_ip:$port"

echo "== podman stop"
stop_started=$(date +%s%N)
# The image's stop signal is SIGTERM; podman would kill after 10 s.
podman stop --time 10 "$container" >/dev/null
stop_ms=$((($(date +%s%N) - stop_started) / 1000000))
[ "$(container_state)" = "exited 0" ] ||
  fail "after podman stop: $(container_state): $(container_logs | tail -5)"
[ "$stop_ms" -lt 6000 ] || fail "podman stop took $stop_ms ms"
# The lease is revoked on the way out, long before its 10 s would expire it.
[ -z "$("${etcdctl_cli[@]}" get --prefix "$etcd_key/")" ] ||
  fail "the etcd key outlived the stop: $("${etcdctl_cli[@]}" get --prefix "$etcd_key/")"
echo "container test passed: $image, stopped in $stop_ms ms"
