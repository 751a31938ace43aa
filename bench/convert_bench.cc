// Loose value conversions and log text: the per-row work of the listings
// and grants.
#include <benchmark/benchmark.h>

#include "lib/common/convert.h"
#include "lib/common/value.h"

namespace corvex::common {
namespace {

// The value is built before the timed loop, so the loop measures the conversion alone.
// DoNotOptimize keeps the compiler from dropping a result that nobody reads.
void BM_Int64AllText(benchmark::State& state) {
  Value v("1665360485");
  for (auto _ : state) benchmark::DoNotOptimize(Int64All(v));
}
BENCHMARK(BM_Int64AllText);

void BM_Int64AllInt(benchmark::State& state) {
  // The same number as in the text case, so the two results differ only by the type held.
  Value v(int64_t{1665360485});
  for (auto _ : state) benchmark::DoNotOptimize(Int64All(v));
}
BENCHMARK(BM_Int64AllInt);

void BM_IntAllFloat(benchmark::State& state) {
  Value v(12.0);
  for (auto _ : state) benchmark::DoNotOptimize(IntAll(v));
}
BENCHMARK(BM_IntAllFloat);

void BM_ObjToStringText(benchmark::State& state) {
  Value v("VIP订阅");
  for (auto _ : state) benchmark::DoNotOptimize(ObjToString(v));
}
BENCHMARK(BM_ObjToStringText);

// An order filter as the membership grant decodes it.
void BM_ObjToMapFilter(benchmark::State& state) {
  // Single-quoted text with a list nested in an inner map, so the parse has to descend two levels.
  Value v(
      "{'level': 3, 'serversId': '1,2,5', 'cycle': 12, 'buy_type': 1, 'area': {'11': ['1101']}}");
  for (auto _ : state) benchmark::DoNotOptimize(ObjToMap(v));
}
BENCHMARK(BM_ObjToMapFilter);

void BM_ArgsLogText(benchmark::State& state) {
  // Text, an integer, a float, an empty Value and multibyte text pass through one call.
  Value args(List{"5f0a1b2c3d4e5f60718293a4", int64_t{42}, 2.5, Value(), "VIP订阅"});
  for (auto _ : state) benchmark::DoNotOptimize(args.ToLogText());
}
BENCHMARK(BM_ArgsLogText);

}  // namespace
}  // namespace corvex::common

BENCHMARK_MAIN();
