#include "framework/interceptors/internal/shedder.h"

#include <gtest/gtest.h>

#include <vector>

namespace corvex::framework::interceptors::internal {
namespace {

using namespace std::chrono_literals;
using Clock = AdaptiveShedder::Clock;

struct Fixture {
  Clock::time_point now{};
  int64_t cpu = 0;
  AdaptiveShedder shedder{AdaptiveShedder::Options{
      .cpu_threshold = 800, .cpu = [this] { return cpu; }, .now = [this] { return now; }}};

  // Runs `calls` calls side by side, each taking `latency`; they all finish
  // in the bucket they started in when latency is under 100 ms.
  void Serve(int calls, Clock::duration latency) {
    std::vector<Clock::time_point> running;
    for (int i = 0; i < calls; ++i) {
      const auto start = shedder.Admit();
      ASSERT_TRUE(start);
      running.push_back(*start);
    }
    now += latency;
    Finish(&running);
  }

  // Admits calls until one is refused; returns how many got in.
  int AdmitUntilRefused(std::vector<Clock::time_point>* running) {
    for (int i = 0; i < 100; ++i) {
      const auto start = shedder.Admit();
      if (!start) return i;
      running->push_back(*start);
    }
    return 100;
  }

  void Finish(std::vector<Clock::time_point>* running) {
    for (const auto start : *running) shedder.Done(start);
    running->clear();
  }
};

TEST(AdaptiveShedderTest, NoHistoryOrCoolCpuAdmitsEverything) {
  Fixture f;
  f.cpu = 1000;
  std::vector<Clock::time_point> running;
  EXPECT_EQ(f.AdmitUntilRefused(&running), 100) << "no window data yet";
  f.Finish(&running);

  f.Serve(5, 20ms);  // a full 100 ms bucket: 5 passed, 20 ms each
  f.now += 100ms;
  f.cpu = 800;  // at the threshold is not over it
  EXPECT_EQ(f.AdmitUntilRefused(&running), 100);
  EXPECT_EQ(f.shedder.stats().shed, 0);
}

TEST(AdaptiveShedderTest, HotCpuCapsInFlightAtPassRateTimesMinLatency) {
  struct Case {
    const char* name;
    int per_bucket;
    Clock::duration latency;
    int admitted;  // in flight before the first refusal
  };
  // limit = max passed per 100 ms bucket * lowest average latency / 100 ms
  const Case cases[] = {
      {"limit 1: a lone call still runs", 5, 20ms, 1},
      {"limit 4", 8, 50ms, 4},
      {"limit 2.5 rounds down", 10, 25ms, 2},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.Serve(c.per_bucket, c.latency);
    f.now += 100ms;
    f.cpu = 900;
    std::vector<Clock::time_point> running;
    EXPECT_EQ(f.AdmitUntilRefused(&running), c.admitted) << c.name;
    const auto stats = f.shedder.stats();
    EXPECT_EQ(stats.shed, 1) << c.name;
    EXPECT_EQ(stats.in_flight, c.admitted) << c.name;
    EXPECT_EQ(stats.passed, c.per_bucket) << c.name;
  }
}

TEST(AdaptiveShedderTest, KeepsSheddingForOneSecondAfterARefusal) {
  Fixture f;
  f.Serve(5, 20ms);
  f.now += 100ms;
  f.cpu = 900;
  std::vector<Clock::time_point> running;
  ASSERT_EQ(f.AdmitUntilRefused(&running), 1);

  f.cpu = 100;  // the CPU cooled, but the last refusal is recent
  f.now += 900ms;
  EXPECT_FALSE(f.shedder.Admit());

  f.now += 1s + 1ms;  // cool-off over (it restarted with the refusal above)
  EXPECT_TRUE(f.shedder.Admit());
}

TEST(AdaptiveShedderTest, HistoryOlderThanTheWindowIsForgotten) {
  Fixture f;
  f.Serve(5, 20ms);
  f.now += 5s + 100ms;
  f.cpu = 1000;
  EXPECT_FALSE(f.shedder.MaxInFlight());
  std::vector<Clock::time_point> running;
  EXPECT_EQ(f.AdmitUntilRefused(&running), 100);
}

}  // namespace
}  // namespace corvex::framework::interceptors::internal
