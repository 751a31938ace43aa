#!/usr/bin/env bash
# Installs what is missing, builds the service, starts the local stores with the
# demo data set and serves three instances of etc/corvex.yaml on 127.0.0.1:8081
# to 8083, each registered in the demo etcd under the key corvex.rpc, until
# interrupted. Ctrl-C stops the instances (SIGTERM, each revokes its key) and
# then the stores.
#
#   make fleet
#   build/corvex_call etcd://127.0.0.1:12379/corvex.rpc buyProductList '{"entId": 1001}'
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVEX_BUILD_TESTS=OFF >/dev/null
ninja -C build -j"${JOBS:-2}" corvex corvex_call corvex_seed

stores=.stores/demo
fleet="$stores/fleet"
pids=()
stop_all() {
  trap - EXIT INT TERM
  if [ "${#pids[@]}" -gt 0 ]; then
    kill -TERM "${pids[@]}" 2>/dev/null || true
    wait "${pids[@]}" 2>/dev/null || true
  fi
  bash scripts/stores.sh stop "$stores"
}
trap stop_all EXIT
trap 'exit 130' INT TERM
bash scripts/stores.sh start "$stores" demo
bash scripts/demo-data.sh "$stores"
# shellcheck disable=SC1091
source "$stores/env.sh"

mkdir -p "$fleet"
export MONGOC_DISABLE_SHM=1
for n in 1 2 3; do
  config="$fleet/corvex-$n.yaml"
  # The demo configuration, on a port and a metrics port of its own, with the
  # registry added.
  sed -e "s/^ListenOn: .*/ListenOn: 127.0.0.1:808$n/" \
    -e "s/^  Port: 9101$/  Port: 910$((n + 1))/" etc/corvex.yaml >"$config"
  printf 'Etcd:\n  Hosts:\n    - %s\n  Key: corvex.rpc\n' "$CORVEX_TEST_ETCD_ADDR" >>"$config"
  # Each line of an instance's log starts with its number.
  ./build/corvex -f "$config" > >(sed -u "s/^/[$n] /") 2>&1 &
  pids+=("$!")
done
echo "three instances under etcd://$CORVEX_TEST_ETCD_ADDR/corvex.rpc; Ctrl-C stops them"
wait "${pids[@]}"
