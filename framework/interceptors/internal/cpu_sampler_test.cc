/*
 * The pure helpers are checked with fixed numbers, so no result depends on the load of the machine
 * running the tests. The sampler itself is only started, read and destroyed.
 */
#include "framework/interceptors/internal/cpu_sampler.h"

#include <gtest/gtest.h>

namespace corvex::framework::interceptors::internal {
namespace {

using namespace std::chrono_literals;

TEST(CpuSamplerTest, CpuQuotaReadsCgroupCpuMax) {
  struct Case {
    const char* text;
    std::optional<double> cpus;
  };
  const Case cases[] = {
      {"max 100000\n", std::nullopt}, {"150000 100000\n", 1.5},
      {"200000 100000", 2.0},         {"", std::nullopt},
      {"abc 100000", std::nullopt},   {"0 100000", std::nullopt},
      {"100000 0", std::nullopt},     {"100000x 100000", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(CpuQuota(c.text), c.cpus) << c.text;
}

TEST(CpuSamplerTest, PermilleOfUsableCpus) {
  EXPECT_EQ(CpuPermille(250ms, 250ms, 1), 1000);
  EXPECT_EQ(CpuPermille(250ms, 250ms, 2), 500);
  // 100 / (250 * 1.5) * 1000 is 266.67, and the fraction is cut off, not rounded.
  EXPECT_EQ(CpuPermille(100ms, 250ms, 1.5), 266);
  EXPECT_EQ(CpuPermille(1s, 250ms, 1), 1000) << "capped";
  EXPECT_EQ(CpuPermille(10ms, 0ms, 1), 0) << "no wall time";
}

TEST(CpuSamplerTest, SmoothingMovesFivePercentTowardsTheSample) {
  EXPECT_EQ(SmoothCpu(0, 1000), 50);
  EXPECT_EQ(SmoothCpu(1000, 0), 950);
  EXPECT_EQ(SmoothCpu(500, 500), 500);
}

TEST(CpuSamplerTest, StartsAndStops) {
  CpuSampler sampler;
  // The first sample comes only after kInterval, so usage may still be 0 here. Leaving the scope
  // covers the stop: the destructor has to wake and join the thread.
  EXPECT_GE(sampler.usage(), 0);
  EXPECT_LE(sampler.usage(), 1000);
}

}  // namespace
}  // namespace corvex::framework::interceptors::internal
