#include "framework/observability/trace_context.h"

#include <gtest/gtest.h>

#include <set>

namespace corvex::framework::observability {
namespace {

constexpr const char* kTrace = "4bf92f3577b34da6a3ce929d0e0e4736";
constexpr const char* kSpan = "00f067aa0ba902b7";

TEST(TraceParentTest, ParsesValidHeadersAndRejectsMalformedOnes) {
  struct Case {
    const char* name;
    std::string header;
    bool valid;
    bool sampled;
  };
  const std::string good = std::string("00-") + kTrace + "-" + kSpan;
  const Case cases[] = {
      {"sampled", good + "-01", true, true},
      {"not sampled", good + "-00", true, false},
      {"other flag bits", good + "-03", true, true},
      {"future version with more fields", "cc-" + good.substr(3) + "-01-extra", true, true},
      {"version 00 with more fields", good + "-01-extra", false, false},
      {"version ff", "ff-" + good.substr(3) + "-01", false, false},
      {"upper-case hex", "00-4BF92F3577B34DA6A3CE929D0E0E4736-" + std::string(kSpan) + "-01", false,
       false},
      {"zero trace id", "00-" + std::string(32, '0') + "-" + kSpan + "-01", false, false},
      {"zero span id", "00-" + std::string(kTrace) + "-" + std::string(16, '0') + "-01", false,
       false},
      {"short", good, false, false},
      {"empty", "", false, false},
      {"wrong separator", "00_" + good.substr(3) + "-01", false, false},
  };
  for (const Case& c : cases) {
    const auto parsed = ParseTraceParent(c.header);
    ASSERT_EQ(parsed.has_value(), c.valid) << c.name;
    if (!c.valid) continue;
    EXPECT_EQ(parsed->trace_id, kTrace) << c.name;
    EXPECT_EQ(parsed->span_id, kSpan) << c.name;
    EXPECT_EQ(parsed->sampled, c.sampled) << c.name;
  }
  EXPECT_EQ(FormatTraceParent({kTrace, kSpan, true}), good + "-01");
}

TEST(TraceIdsTest, NewIdsAreValidAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string trace = NewTraceId();
    const std::string span = NewSpanId();
    ASSERT_TRUE(ParseTraceParent(FormatTraceParent({trace, span, true}))) << trace << " " << span;
    seen.insert(trace);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(SampleTraceTest, FollowsTheRatio) {
  int sampled = 0;
  for (int i = 0; i < 4000; ++i) sampled += SampleTrace(NewTraceId(), 0.25) ? 1 : 0;
  EXPECT_GT(sampled, 800);
  EXPECT_LT(sampled, 1200);
  EXPECT_TRUE(SampleTrace(kTrace, 1.0));
  EXPECT_FALSE(SampleTrace(kTrace, 0.0));
  // The decision is the trace id's: asking again answers the same.
  EXPECT_EQ(SampleTrace(kTrace, 0.5), SampleTrace(kTrace, 0.5));
}

}  // namespace
}  // namespace corvex::framework::observability
