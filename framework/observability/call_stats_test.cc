/*
 * Checks the statistics from recording to report with inputs whose results can be worked out by
 * hand. The first two tests go through Record and TakeWindow, including a method with more calls
 * than samples are kept for; the others call the percentile and formatting functions directly.
 */
#include "framework/observability/call_stats.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace corvex::framework::observability {
namespace {

TEST(CallStatsTest, SummarisesEachMethodAndStartsANewWindow) {
  CallStats stats;
  // Latencies 1 to 100 sum to 5050, so the mean is 50.5 and each percentile equals its rank. Every
  // tenth call fails, which makes 10 errors.
  for (int i = 1; i <= 100; ++i) stats.Record("/Corvex/BuyProductList", i, i % 10 == 0);
  stats.Record("/Corvex/AddUsePerson", 7, false);

  const auto window = stats.TakeWindow();
  ASSERT_EQ(window.size(), 2u);
  // Summaries come in method order, so AddUsePerson precedes BuyProductList although it was
  // recorded last.
  EXPECT_EQ(window[0].method, "/Corvex/AddUsePerson");
  EXPECT_EQ(window[0].count, 1u);
  EXPECT_DOUBLE_EQ(window[0].p99_ms, 7);
  const MethodSummary& list = window[1];
  EXPECT_EQ(list.count, 100u);
  EXPECT_EQ(list.errors, 10u);
  EXPECT_DOUBLE_EQ(list.mean_ms, 50.5);
  EXPECT_DOUBLE_EQ(list.p50_ms, 50);
  EXPECT_DOUBLE_EQ(list.p90_ms, 90);
  EXPECT_DOUBLE_EQ(list.p99_ms, 99);
  EXPECT_DOUBLE_EQ(list.max_ms, 100);

  // The first TakeWindow took everything, so nothing carries over.
  EXPECT_TRUE(stats.TakeWindow().empty());
}

TEST(CallStatsTest, KeepsExactCountsBeyondTheSampleLimit) {
  CallStats stats;
  const size_t calls = CallStats::kMaxSamples * 3;
  // 30,000 equal latencies make the outcome independent of which samples the random replacement
  // keeps.
  for (size_t i = 0; i < calls; ++i) stats.Record("/Corvex/UsePersonList", 2, false);
  const auto window = stats.TakeWindow();
  ASSERT_EQ(window.size(), 1u);
  EXPECT_EQ(window[0].count, calls);
  EXPECT_DOUBLE_EQ(window[0].mean_ms, 2);
  EXPECT_DOUBLE_EQ(window[0].p99_ms, 2);
}

TEST(PercentileTest, NearestRank) {
  EXPECT_EQ(Percentile({}, 0.5), 0);
  EXPECT_EQ(Percentile({3}, 0.99), 3);
  EXPECT_EQ(Percentile({1, 2, 3, 4}, 0.5), 2);
  EXPECT_EQ(Percentile({1, 2, 3, 4}, 0.9), 4);
}

TEST(StatReportTest, LineAndJson) {
  // The values fill the fields in declaration order: count 3, errors 1, mean 2.5, p50 2, then 4
  // for p90, p99 and max.
  const std::vector<MethodSummary> summaries = {{"/Corvex/AddUsePerson", 3, 1, 2.5, 2, 4, 4, 4}};
  EXPECT_EQ(StatLine(summaries, 60),
            "(rpc) call stats over 60s: /Corvex/AddUsePerson calls=3 errors=1 mean=2.50ms "
            "p50=2.00ms p90=4.00ms p99=4.00ms");
  EXPECT_EQ(StatLine({}, 60), "(rpc) call stats over 60s: no calls");

  const auto json =
      nlohmann::json::parse(StatsJson(summaries, "corvex.rpc", "host-1", 42, 1700000000, 60));
  EXPECT_EQ(json["name"], "corvex.rpc");
  EXPECT_EQ(json["host"], "host-1");
  EXPECT_EQ(json["pid"], 42);
  EXPECT_EQ(json["timestamp"], 1700000000);
  EXPECT_EQ(json["window_seconds"], 60);
  const auto& method = json["methods"][0];
  EXPECT_EQ(method["method"], "/Corvex/AddUsePerson");
  EXPECT_EQ(method["count"], 3);
  EXPECT_EQ(method["errors"], 1);
  EXPECT_EQ(method["mean_ms"], 2.5);
  EXPECT_EQ(method["p50_ms"], 2);
  EXPECT_EQ(method["p90_ms"], 4);
  EXPECT_EQ(method["p99_ms"], 4);
}

}  // namespace
}  // namespace corvex::framework::observability
