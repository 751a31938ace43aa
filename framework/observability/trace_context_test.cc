/*
 * Checks header parsing and writing, id making and the sampling decision through the public
 * functions. The header cases share one trace id and one span id, so each valid row must yield the
 * same two ids and only the flag varies. New ids are checked by sending them back through the
 * formatter and parser. Sampling is checked twice, by counting over random ids and then exactly at
 * the boundaries.
 */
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
  // All fields but the flags. Rows append flags to it, or use `good.substr(3)` to drop "00-" and
  // put another version in front.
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
    // Must stop the test on a mismatch: the checks below dereference `parsed`.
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
    // The parser refuses ids that are all zero or of the wrong length, so one round trip covers
    // both rules.
    ASSERT_TRUE(ParseTraceParent(FormatTraceParent({trace, span, true}))) << trace << " " << span;
    seen.insert(trace);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(SampleTraceTest, FollowsTheRatio) {
  int sampled = 0;
  // About 1000 of 4000 are expected with a standard deviation near 27, so bounds 200 away do not
  // fail by chance.
  for (int i = 0; i < 4000; ++i) sampled += SampleTrace(NewTraceId(), 0.25) ? 1 : 0;
  EXPECT_GT(sampled, 800);
  EXPECT_LT(sampled, 1200);
}

// The decision reads the trace id's last 16 hex digits as a fraction of 2^64
// and records the trace when that fraction is below the ratio, so services
// that share a ratio agree on every trace.
TEST(SampleTraceTest, DecidesByTheLowHalfOfTheTraceId) {
  struct Case {
    const char* trace_id;
    double ratio;
    bool sampled;
  };
  // The rows at 0.5 and 0.25 sit on either side of the boundary: 7fff...f is one below 2^63 and is
  // recorded, 8000...0 is exactly half and is not. Converting 7fff...f to double rounds it up to
  // 2^63, so a plain comparison of doubles would fail that row.
  const Case cases[] = {
      {"00000000000000010000000000000000", 0.001, true},
      {"0000000000000001ffffffffffffffff", 0.999, false},
      {"0000000000000001ffffffffffffffff", 1.0, true},
      {"00000000000000010000000000000000", 0.0, false},
      {"00000000000000017fffffffffffffff", 0.5, true},
      {"00000000000000018000000000000000", 0.5, false},
      {"ffffffffffffffff7fffffffffffffff", 0.5, true},  // the high half does not count
      {"00000000000000013fffffffffffffff", 0.25, true},
      {"00000000000000014000000000000000", 0.25, false},
      {kTrace, 0.65, true},  // ...a3ce929d0e0e4736 is 0.6399 of 2^64
      {kTrace, 0.63, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SampleTrace(c.trace_id, c.ratio), c.sampled) << c.trace_id << " at " << c.ratio;
  }
}

}  // namespace
}  // namespace corvex::framework::observability
