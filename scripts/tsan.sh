#!/usr/bin/env bash
# Builds the concurrency-heavy tests with ThreadSanitizer in build-tsan and
# runs them: the tasks and their loops, the MySQL and Redis pools, the
# document token queue, the interceptor chain (time-out and its timer,
# breaker, shedding), the grants' follow-up tasks, the recovery routine's
# stack-line executor, the server's connections and graceful stop, and the registry resolver
# (its watch thread beside the callers' picks).
#
#   scripts/tsan.sh    # uses the test stores of .stores/test (scripts/stores.sh)
#   scripts/tsan.sh --build-only    # compiles them, runs nothing
#
# Tests that need a store skip when the CORVEX_TEST_* variables are unset.
# Any data race or lock-order report fails the run.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

build="${CORVEX_TSAN_BUILD:-build-tsan}"
tests=(
  lib/task/task_test
  lib/mysql/mysql_store_test
  lib/redis/redis_pool_test
  lib/mongodb/mongodb_sim_test
  lib/common/common_recover_test
  lib/common/common_write_queue_test
  framework/registry/registry_resolver_test
  framework/interceptors/interceptors_chain_test
  framework/interceptors/interceptors_algorithms_test
  tests/service_executor_test
  tests/e2e_timeout_log_test
  tests/server_framework_test
  framework/server/h2_limits_test
)

# Debug, as the ASan build of make test: the recovery tests look for the
# names of inlined frames in stack lines.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCORVEX_TSAN=ON \
  -DCORVEX_BUILD_BENCH=OFF >/dev/null
ninja -C "$build" -j"${JOBS:-2}" "${tests[@]##*/}"
[ "${1:-}" = "--build-only" ] && exit 0

if [ -z "${CORVEX_TEST_MYSQL_ADDR:-}" ] && [ -f .stores/test/env.sh ]; then
  # shellcheck disable=SC1091
  source .stores/test/env.sh
fi

# Third-party libraries are not built with ThreadSanitizer: it sees their
# calls into intercepted functions (memcpy, epoll, file descriptors) but not
# the atomics and futex-based locks that order them, so the calls that gRPC
# and its libraries make are left out (by their exact names, as ldd shows
# them). Abseil's deadlock detector copies its graph under a spin lock that
# ThreadSanitizer does not know.
suppressions="$build/tsan.supp"
{
  echo "race:absl::*synchronization_internal::GraphCycles"
  # gRPC (the tests' clients and the registry's etcd client) orders the steps
  # of a call (reactor creation, completion, OnDone, deletion) through its
  # completion queue, which is not instrumented: reports
  # with gRPC's frames (its header templates, libgrpc++, or its core copying a
  # channel's target on a thread of its own) are left out. The interceptor
  # chain, the operations, the server's stop and the resolver's watch run on
  # threads of ours, outside these frames, and stay checked.
  echo "race:/usr/include/grpcpp/"
  ldd "$build/tests/server_framework_test" | awk '$1 ~ /^libgrpc(\+\+)?\.so/ { print "race:" $1 }'
  ldd "$build/tests/server_framework_test" |
    awk '$1 ~ /^lib(grpc|gpr|absl_|upb|re2|cares|address_sorting)/ { print "called_from_lib:" $1 }'
  # libmongoc orders its client pool and topology with locks of its own and
  # is not instrumented either: its calls, made on the document handle's
  # threads, are left out the same way.
  ldd "$build/lib/mongodb/mongodb_sim_test" |
    awk '$1 ~ /^lib(mongoc|bson)-1\.0\.so/ { print "race:" $1 }'
} >"$suppressions"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/$suppressions}"

failed=()
for t in "${tests[@]}"; do
  echo "tsan: $t"
  if ! "$build/$t" --gtest_brief=1 >"$build/${t##*/}.log" 2>&1; then
    tail -n 80 "$build/${t##*/}.log" >&2
    failed+=("$t")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "ThreadSanitizer runs failed: ${failed[*]}" >&2
  exit 1
fi
echo "ThreadSanitizer: ${#tests[@]} test binaries clean"
