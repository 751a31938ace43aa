#!/usr/bin/env bash
# Installs what is missing, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, compiles everything once more optimized (warnings
# are errors in both), starts the test stores and runs every test.
# Stores this script started are stopped again on every way out.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

bash scripts/install-deps.sh

build="${CORVEX_TEST_BUILD:-build-test}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCORVEX_SANITIZE=ON >/dev/null
ninja -C "$build" -j"${JOBS:-2}"

# The optimizer finds warnings a Debug build never sees (array bounds,
# uninitialised reads after inlining), so the whole tree, tests included, is
# compiled once more as the release binaries are. Compiled only: the tests
# run in the build above.
opt_build="${CORVEX_OPT_BUILD:-build-opt}"
cmake -S . -B "$opt_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVEX_BUILD_TESTS=ON \
  >/dev/null
ninja -C "$opt_build" -j"${JOBS:-2}"

stores=.stores/test
started=0
if [ -f "$stores/env.sh" ] && bash scripts/stores.sh status "$stores" >/dev/null 2>&1; then
  echo "reusing the test stores already running under $stores"
else
  started=1
  trap 'bash scripts/stores.sh stop "$stores"' EXIT
  bash scripts/stores.sh start "$stores" test
fi
# shellcheck disable=SC1091
source "$stores/env.sh"
# Tests that need a store fail, rather than skip, when its variables are missing.
export CORVEX_REQUIRE_STORES=1

# libmongoc's shared-memory counters leave a file per process under /dev/shm;
# a later process that gets the same PID then warns on standard error.
export MONGOC_DISABLE_SHM=1
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$PWD/scripts/lsan.supp}"
ctest --test-dir "$build" --output-on-failure -j"${JOBS:-2}" --timeout 600 -LE optimized
# What needs the optimized build: what a hostile or slow caller may cost,
# where resident memory can be measured (the transport's abuse tests, the
# served binary under h2load), and going past the limit of live operations.
ctest --test-dir "$opt_build" --output-on-failure --timeout 600 \
  -R '^(H2Abuse\..*|abuse_test|CallsAndOperations/IsolationManyTest\..*)$'
bash scripts/package_test.sh
bash scripts/container_test.sh
bash scripts/fuzz.sh --ci
bash scripts/prometheus_test.sh
bash scripts/tsan.sh
[ "$started" = 1 ] && echo "stopping the test stores"
exit 0
