#include "framework/interceptors/internal/throttle.h"

#include <gtest/gtest.h>

#include <random>

namespace corvex::framework::interceptors::internal {
namespace {

using namespace std::chrono_literals;

struct Fixture {
  AdaptiveThrottle::Clock::time_point now{};
  double draw = 0;  // the "random" number the next Allow sees
  AdaptiveThrottle throttle{Options()};

  AdaptiveThrottle::Options Options() {
    AdaptiveThrottle::Options options;
    options.now = [this] { return now; };
    options.random = [this] { return draw; };
    return options;
  }

  void Record(int accepted, int failed) {
    for (int i = 0; i < accepted; ++i) throttle.Record(true);
    for (int i = 0; i < failed; ++i) throttle.Record(false);
  }
};

TEST(AdaptiveThrottleTest, RejectProbabilityFollowsRequestsAgainstAccepts) {
  struct Case {
    const char* name;
    int accepted;
    int failed;
    double probability;
  };
  const Case cases[] = {
      {"quiet window", 0, 0, 0},
      {"all accepted", 100, 0, 0},
      {"a few failures are tolerated", 0, 5, 0},
      {"failures only", 0, 10, (10 - 5) / 11.0},
      {"one in three accepted", 10, 20, (30 - 5 - 15) / 31.0},
      {"accepts outweigh", 20, 10, 0},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.Record(c.accepted, c.failed);
    EXPECT_DOUBLE_EQ(f.throttle.RejectProbability(), c.probability) << c.name;
  }
}

TEST(AdaptiveThrottleTest, AllowDrawsAgainstTheProbabilityAndRefusalsCountForNothing) {
  Fixture f;
  f.Record(0, 10);
  const double p = f.throttle.RejectProbability();
  f.draw = p + 0.01;
  EXPECT_TRUE(f.throttle.Allow());
  f.throttle.Record(false);  // the allowed call failed as well
  const double after_failure = f.throttle.RejectProbability();
  EXPECT_GT(after_failure, p);

  f.draw = 0;
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(f.throttle.Allow());
  EXPECT_DOUBLE_EQ(f.throttle.RejectProbability(), after_failure)
      << "refused calls must not make refusing likelier";
}

TEST(AdaptiveThrottleTest, OldOutcomesLeaveTheWindow) {
  Fixture f;
  f.Record(0, 20);
  f.now += 500ms;
  f.Record(30, 0);
  EXPECT_DOUBLE_EQ(f.throttle.RejectProbability(), 0);  // 50 requests, 30 accepts

  f.now += 550ms;  // the failures are more than a second old, the accepts are not
  f.Record(0, 10);
  EXPECT_DOUBLE_EQ(f.throttle.RejectProbability(), 0);

  f.now += 500ms;  // the accepts have left too
  EXPECT_DOUBLE_EQ(f.throttle.RejectProbability(), (10 - 5) / 11.0);

  f.now += 1h;
  EXPECT_DOUBLE_EQ(f.throttle.RejectProbability(), 0);
}

// Calls arriving evenly at `per_second` through an outage of `outage` (every
// call that runs fails) and for three seconds after it (every call that runs
// succeeds): the throttle must refuse most calls once the outage has gone on
// for a second, and none from shortly after the outage's end, however long the
// outage was and however many calls it refused meanwhile.
TEST(AdaptiveThrottleTest, RefusesThroughAnOutageAndServesFullyAtOnceAfterIt) {
  struct Case {
    const char* name;
    int per_second;
    std::chrono::milliseconds outage;
    double least_refused;  // share of refusals over the outage's last second
  };
  const Case cases[] = {
      {"steady listings, 3 s outage", 100, 3s, 0.6},
      {"busy method, 3 s outage", 2000, 3s, 0.9},
      {"busy method, long outage", 2000, 60s, 0.9},
      {"quiet method, long outage", 20, 60s, 0.3},
  };
  // Full service from one window and one bucket after the outage on: the
  // failures are gone by then, whatever the throttle refused meanwhile.
  constexpr auto kRecovery = 1100ms;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937_64 engine(42);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    AdaptiveThrottle::Clock::time_point now{};
    AdaptiveThrottle::Options options;
    options.now = [&] { return now; };
    options.random = [&] { return uniform(engine); };
    AdaptiveThrottle throttle(options);

    const auto start = now;
    const auto end_of_outage = start + c.outage;
    const auto step = std::chrono::nanoseconds(1s) / c.per_second;
    int last_second_calls = 0;
    int last_second_refused = 0;
    int refused_after_recovery = 0;
    for (; now < end_of_outage + 3s; now += step) {
      const bool allowed = throttle.Allow();
      if (allowed) throttle.Record(now >= end_of_outage);
      if (now >= end_of_outage - 1s && now < end_of_outage) {
        ++last_second_calls;
        if (!allowed) ++last_second_refused;
      }
      if (now >= end_of_outage + kRecovery && !allowed) ++refused_after_recovery;
    }
    EXPECT_GE(last_second_refused, c.least_refused * last_second_calls)
        << last_second_refused << " of " << last_second_calls << " refused";
    EXPECT_EQ(refused_after_recovery, 0);
  }
}

}  // namespace
}  // namespace corvex::framework::interceptors::internal
