#!/usr/bin/env bash
# Builds the fuzzers (fuzz/) with clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer in build-fuzz, and runs each for a bounded time
# on its committed seeds (fuzz/corpus/<fuzzer>, read only) plus what earlier
# runs found (build-fuzz/fuzz/found/<fuzzer>).
#
#   scripts/fuzz.sh                 # 20 s per fuzzer
#   scripts/fuzz.sh --ci            # 10 s per fuzzer, as make test runs it
#   FUZZ_SECONDS=300 scripts/fuzz.sh config_loader_fuzz
#   scripts/fuzz.sh --build-only    # compiles them, runs nothing (make test
#                                   # compiles them while other tests run)
#
# A crash, leak, time-out or sanitizer report stops the script with a non-zero
# status; the input that caused it is under build-fuzz/fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

seconds="${FUZZ_SECONDS:-20}"
build_only=0
if [ "${1:-}" = "--build-only" ]; then
  build_only=1
  shift
fi
if [ "${1:-}" = "--ci" ]; then
  seconds="${FUZZ_SECONDS:-10}"
  shift
fi
all=(config_loader_fuzz order_filter_fuzz statements_fuzz h2_session_fuzz)
fuzzers=("${@:-${all[@]}}")
[ $# -eq 0 ] && fuzzers=("${all[@]}")

build="${CORVEX_FUZZ_BUILD:-build-fuzz}"
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_FLAGS="$flags" \
  -DCORVEX_FUZZ=ON -DCORVEX_BUILD_TESTS=OFF -DCORVEX_BUILD_BENCH=OFF >/dev/null
ninja -C "$build" -j"${JOBS:-2}" "${fuzzers[@]}"
[ "$build_only" = 1 ] && exit 0

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
artifacts="$build/fuzz/artifacts"
mkdir -p "$artifacts"
for f in "${fuzzers[@]}"; do
  found="$build/fuzz/found/$f"
  mkdir -p "$found"
  echo "fuzzing $f for ${seconds}s"
  "$build/fuzz/$f" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$artifacts/$f-" -print_final_stats=1 "$found" "fuzz/corpus/$f" \
    2>"$build/fuzz/$f.log" || {
    tail -n 60 "$build/fuzz/$f.log" >&2
    echo "$f failed; its input is in $artifacts" >&2
    exit 1
  }
  grep -E "^stat::number_of_executed_units|^stat::peak_rss_mb" "$build/fuzz/$f.log" |
    tr '\n' ' ' | sed "s/^/  /;s/\$/\n/"
done
