#include "framework/interceptors/internal/throttle.h"

#include <gtest/gtest.h>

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

TEST(AdaptiveThrottleTest, AllowDrawsAgainstTheProbabilityAndCountsRefusals) {
  Fixture f;
  f.Record(0, 10);
  const double p = f.throttle.RejectProbability();
  f.draw = p + 0.01;
  EXPECT_TRUE(f.throttle.Allow());
  f.throttle.Record(false);  // the allowed call failed as well
  const double after_failure = f.throttle.RejectProbability();
  EXPECT_GT(after_failure, p);

  f.draw = 0;
  EXPECT_FALSE(f.throttle.Allow());
  // A refused call is a request that was not accepted.
  EXPECT_GT(f.throttle.RejectProbability(), after_failure);
}

TEST(AdaptiveThrottleTest, OldOutcomesLeaveTheWindow) {
  Fixture f;
  f.Record(0, 20);
  f.now += 5s;
  f.Record(30, 0);
  EXPECT_DOUBLE_EQ(f.throttle.RejectProbability(), 0);  // 50 requests, 30 accepts

  f.now += 5s + 250ms;  // the failures are more than 10 s old, the accepts are not
  f.Record(0, 10);
  EXPECT_DOUBLE_EQ(f.throttle.RejectProbability(), 0);

  f.now += 5s;  // the accepts have left too
  EXPECT_DOUBLE_EQ(f.throttle.RejectProbability(), (10 - 5) / 11.0);

  f.now += 1h;
  EXPECT_DOUBLE_EQ(f.throttle.RejectProbability(), 0);
}

}  // namespace
}  // namespace corvex::framework::interceptors::internal
