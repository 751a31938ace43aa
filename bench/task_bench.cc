// What a task costs: starting one, switching to it and back, and the memory
// a task takes while it waits (the figures behind the choice of stackful
// tasks in docs/design.md).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>

#include "lib/task/condition_variable.h"
#include "lib/task/group.h"
#include "lib/task/task.h"

namespace corvex::task {
namespace {

// A task started from a thread outside the loops (as start-up and tools
// start theirs) runs and ends; the time includes the loop's wake-up.
void BM_SpawnFromAnotherThreadAndEnd(benchmark::State& state) {
  for (auto _ : state) {
    Group group;
    group.Spawn([] {});
    group.WaitIdle(std::chrono::steady_clock::time_point::max());
  }
}
BENCHMARK(BM_SpawnFromAnotherThreadAndEnd)->UseRealTime();

// Two tasks on one loop handing a turn back and forth: one suspension and
// one resumption per iteration, no thread wake-up.
void BM_SwitchBetweenTasks(benchmark::State& state) {
  const int64_t rounds = 100000;
  for (auto _ : state) {
    Group group;
    std::atomic<int64_t> done{0};
    group.Spawn([&] {
      Spawn([&] {
        for (int64_t i = 0; i < rounds; ++i) Yield();
        done.fetch_add(1);
      });
      for (int64_t i = 0; i < rounds; ++i) Yield();
      while (done.load() == 0) Yield();
    });
    group.WaitIdle(std::chrono::steady_clock::time_point::max());
  }
  state.SetItemsProcessed(state.iterations() * rounds * 2);
}
BENCHMARK(BM_SwitchBetweenTasks)->UseRealTime()->Unit(benchmark::kMillisecond);

double RssKib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6));
  }
  return 0;
}

// Recursion that touches about `bytes` of stack, as a call's operation does
// before it waits (statement building, row maps, log formatting).
int TouchStack(int bytes) {
  volatile char frame[512];
  frame[0] = static_cast<char>(bytes);
  if (bytes <= 512) return frame[0];
  return TouchStack(bytes - 512) + frame[0];
}

// Memory of tasks waiting on a condition, each after using `range(0)` bytes
// of its stack; reported per task.
void BM_MemoryPerWaitingTask(benchmark::State& state) {
  constexpr int kTasks = 10000;
  const int touched = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::mutex mu;
    ConditionVariable released;
    bool release = false;
    std::atomic<int> waiting{0};
    Group group;
    const double before = RssKib();
    for (int i = 0; i < kTasks; ++i) {
      group.Spawn([&] {
        TouchStack(touched);
        std::unique_lock lock(mu);
        waiting.fetch_add(1);
        released.Wait(lock, [&] { return release; });
      });
    }
    while (waiting.load() < kTasks) usleep(1000);
    state.counters["KiB_per_task"] = (RssKib() - before) / kTasks;
    {
      std::lock_guard lock(mu);
      release = true;
    }
    released.NotifyAll();
    group.WaitIdle(std::chrono::steady_clock::time_point::max());
  }
}
BENCHMARK(BM_MemoryPerWaitingTask)
    ->Arg(2048)
    ->Arg(8192)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvex::task

BENCHMARK_MAIN();
