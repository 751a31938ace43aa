#!/usr/bin/env bash
# Installs what is missing, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, builds the product once more optimized (warnings
# are errors in both), starts the test stores and runs every test; prints how
# long each phase took at the end, also when one fails.
# Stores this script started are stopped again on every way out.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

phases=()
phase_began=$SECONDS
run_began=$SECONDS
current=""
begin_phase() {
  end_phase
  current="$1"
  phase_began=$SECONDS
  echo "== $current"
}
end_phase() {
  [ -n "$current" ] && phases+=("$(printf '%-44s %4ds' "$current" $((SECONDS - phase_began)))")
  current=""
}
print_phases() {
  end_phase
  echo "make test phases:"
  printf '  %s\n' "${phases[@]}"
  printf '  %-44s %4ds\n' "total" $((SECONDS - run_began))
}
stores=.stores/test
started=0
side_builds=""
on_exit() {
  local status=$?
  if [ -n "$side_builds" ]; then
    kill -- "-$side_builds" 2>/dev/null || true
    wait "$side_builds" 2>/dev/null || true
  fi
  print_phases
  if [ "$started" = 1 ]; then
    echo "stopping the test stores"
    bash scripts/stores.sh stop "$stores" || true
  fi
  exit "$status"
}
trap on_exit EXIT

begin_phase "install what is missing"
bash scripts/install-deps.sh

begin_phase "build: sanitizer tree"
build="${CORVEX_TEST_BUILD:-build-test}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCORVEX_SANITIZE=ON >/dev/null
ninja -C "$build" -j"${JOBS:-2}"

# The optimizer finds warnings a Debug build never sees (array bounds,
# uninitialised reads after inlining), so the product is compiled once more
# as it ships; the same tree makes the package, and runs what needs an
# optimized build: what a hostile or slow caller may cost, where resident
# memory can be measured (the transport's abuse tests, the served binary
# under h2load), and going past the limit of live operations. The tests
# themselves run in the sanitizer tree; only these are compiled twice.
begin_phase "build: optimized tree"
opt_build="${CORVEX_OPT_BUILD:-build-opt}"
cmake -S . -B "$opt_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVEX_BUILD_TESTS=ON \
  -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON >/dev/null
ninja -C "$opt_build" -j"${JOBS:-2}" corvex corvex_call corvex_load h2_abuse_test faults_test
# The package and the image are made from this tree (scripts/package.sh).
export CORVEX_PACKAGE_BUILD="$opt_build" CORVEX_PACKAGE_REUSE_TREE=1

begin_phase "start the test stores"
if [ -f "$stores/env.sh" ] && bash scripts/stores.sh status "$stores" >/dev/null 2>&1; then
  echo "reusing the test stores already running under $stores"
else
  started=1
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

# The tests mostly wait (on stores, processes, clocks), so the fuzzers and
# the ThreadSanitizer tree compile beside them, at the lowest priority so
# that the tests' own timing is not disturbed.
side_log="$build/side-builds.log"
# A session of their own, so that a failing test run can stop them whole.
setsid nice -n 19 bash -c 'bash scripts/fuzz.sh --build-only && bash scripts/tsan.sh --build-only' \
  >"$side_log" 2>&1 &
side_builds=$!

begin_phase "tests: sanitizer tree (+ side builds)"
ctest --test-dir "$build" --output-on-failure -j"${JOBS:-2}" --timeout 600 -LE optimized

begin_phase "tests: optimized tree"
ctest --test-dir "$opt_build" --output-on-failure --timeout 600 \
  -R '^(H2Abuse\..*|abuse_test|CallsAndOperations/IsolationManyTest\..*)$'

begin_phase "side builds: fuzzers, thread sanitizer tree"
if ! wait "$side_builds"; then
  side_builds=""
  tail -n 60 "$side_log" >&2
  echo "the fuzzers' or the ThreadSanitizer tree's build failed (all of it: $side_log)" >&2
  exit 1
fi
side_builds=""

begin_phase "package"
bash scripts/package_test.sh
begin_phase "container image"
bash scripts/container_test.sh
begin_phase "fuzzers"
bash scripts/fuzz.sh --ci
begin_phase "prometheus: metrics, rules, dashboard"
bash scripts/prometheus_test.sh
begin_phase "thread sanitizer"
bash scripts/tsan.sh
end_phase
