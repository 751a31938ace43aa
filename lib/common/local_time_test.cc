/*
 * Checks formatting and parsing against fixed Unix seconds in a zone eight hours ahead of UTC. The
 * fixture replaces TZ before each test and restores it afterwards, so the expected values do not
 * depend on the machine's zone.
 */
#include "lib/common/local_time.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>

namespace corvex::common {
namespace {

// Every case runs in a fixed zone east of UTC without daylight saving time.
class LocalTimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    saved_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    // A POSIX rule, so that no zone database is needed.
    setenv("TZ", "CST-8", 1);
    // localtime_r is not required to reread TZ by itself, so the change is applied here.
    tzset();
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Empty when TZ was not set, which TearDown restores by unsetting it rather than by storing an
  // empty text.
  std::optional<std::string> saved_;
};

TEST_F(LocalTimeTest, FormatsInTheLocalZone) {
  // 1665360485 is 00:08:05 UTC; a POSIX offset counts westward, so CST-8 adds eight hours.
  EXPECT_EQ(FormatLocalTime(1665360485), "2022-10-10 08:08:05");
  EXPECT_EQ(FormatLocalTime(0), "1970-01-01 08:00:00");
  EXPECT_EQ(FormatLocalTime(kZeroTimeUnix), "0001-01-01 00:00:00");
}

TEST_F(LocalTimeTest, ParsesLocalTimeTexts) {
  struct Case {
    const char* text;
    int64_t want;
  };
  const Case cases[] = {
      {"2022-10-10 08:08:05", 1665360485},
      {"2022-10-10 8:08:05", 1665360485},
      {"2022-10-10 08:08:05.250", 1665360485},
      {"2024-02-29 00:00:00", 1709136000},
      {"2023-02-29 00:00:00", kZeroTimeUnix},
      {"2022-13-01 00:00:00", kZeroTimeUnix},
      {"2022-10-10 24:00:00", kZeroTimeUnix},
      {"2022-10-10 08:60:00", kZeroTimeUnix},
      {"2022-10-10", kZeroTimeUnix},
      {"2022-10-10T08:08:05", kZeroTimeUnix},
      {"2022-1-10 08:08:05", kZeroTimeUnix},
      {" 2022-10-10 08:08:05", kZeroTimeUnix},
      {"2022-10-10 08:08:05 ", kZeroTimeUnix},
      {"2022-10-10 08:08:05.", kZeroTimeUnix},
      {"", kZeroTimeUnix},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseLocalTime(c.text), c.want) << c.text;
  }
}

TEST_F(LocalTimeTest, NowTextRoundTrips) {
  int64_t before = NowUnix();
  // The text keeps whole seconds and the zone never repeats an hour, so the parsed time must lie
  // between the two clock readings.
  int64_t parsed = ParseLocalTime(NowText());
  EXPECT_GE(parsed, before);
  EXPECT_LE(parsed, NowUnix());
}

}  // namespace
}  // namespace corvex::common
