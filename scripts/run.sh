#!/usr/bin/env bash
# Installs what is missing, builds the service, starts the local stores with the
# demo data set and serves on etc/corvex.yaml until interrupted.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVEX_BUILD_TESTS=OFF >/dev/null
ninja -C build -j"${JOBS:-2}" corvex corvex_call corvex_seed

stores=.stores/demo
trap 'bash scripts/stores.sh stop "$stores"' EXIT
bash scripts/stores.sh start "$stores" demo
bash scripts/demo-data.sh "$stores"
# libmongoc's shared-memory counters are only for its own stat tool.
export MONGOC_DISABLE_SHM=1
./build/corvex -f etc/corvex.yaml
