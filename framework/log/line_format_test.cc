/*
 * Checks the formatters against one fixed moment, so the expected strings are exact. The time
 * cases switch the process time zone before each call and the fixture puts it back; the line cases
 * pass ready timestamps and need no zone.
 */
#include "framework/log/line_format.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>

namespace corvex::framework::log {
namespace {

// 2024-03-05 07:08:09.123456789 UTC.
std::chrono::system_clock::time_point Moment() {
  return std::chrono::system_clock::time_point(std::chrono::seconds(1709622489)) +
         std::chrono::nanoseconds(123456789);
}

// TZ belongs to the whole process, so a zone left set would leak into later tests.
class ZoneTest : public ::testing::Test {
 protected:
  void UseZone(const char* tz) {
    setenv("TZ", tz, 1);
    // The C library may keep the zone it read earlier; tzset makes it read the changed TZ.
    tzset();
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }
};

TEST_F(ZoneTest, FormatsGoLayoutsInLocalTime) {
  struct Case {
    const char* tz;
    const char* layout;
    const char* want;
  };
  // POSIX zone strings count hours west of Greenwich, so the signs look reversed: "UTC-8" is
  // +08:00 and turns 07:08 into 15:08, while "UTC+5" gives 02:08.
  const Case cases[] = {
      {"UTC-8", "2006-01-02T15:04:05.000Z07:00", "2024-03-05T15:08:09.123+08:00"},
      {"UTC0", "2006-01-02T15:04:05.000Z07:00", "2024-03-05T07:08:09.123Z"},
      {"UTC+5", "2006-01-02 15:04:05 -07:00", "2024-03-05 02:08:09 -05:00"},
      {"UTC-8", "2006/01/02 15:04:05", "2024/03/05 15:08:09"},
      {"UTC-8", "Mon Jan 02 03:04:05PM -0700", "Tue Mar 05 03:08:09PM +0800"},
      {"UTC-8", "06.01.02 05.000000 05.000000000", "24.03.05 09.123456 09.123456789"},
      {"UTC-8", "day=02 [x]", "day=05 [x]"},
  };
  for (const Case& c : cases) {
    UseZone(c.tz);
    EXPECT_EQ(FormatTime(c.layout, Moment()), c.want) << c.tz << " " << c.layout;
  }
}

TEST(LineTest, JsonLineParsesAndLeavesOutEmptyIds) {
  const std::string with_ids =
      JsonLine({"2024-03-05T15:08:09.123+08:00", "info", "say \"hi\"\n", "abc", "def"});
  ASSERT_EQ(with_ids.back(), '\n');
  const auto parsed = nlohmann::json::parse(with_ids);
  EXPECT_EQ(parsed["@timestamp"], "2024-03-05T15:08:09.123+08:00");
  EXPECT_EQ(parsed["level"], "info");
  EXPECT_EQ(parsed["content"], "say \"hi\"\n");
  EXPECT_EQ(parsed["trace"], "abc");
  EXPECT_EQ(parsed["span"], "def");

  // The parser rejects malformed UTF-8, so parsing at all shows that the stray byte was replaced
  // on the way out.
  const auto bare = nlohmann::json::parse(JsonLine({"t", "error", "\xff bad utf8", "", ""}));
  EXPECT_FALSE(bare.contains("trace"));
  EXPECT_FALSE(bare.contains("span"));
  EXPECT_EQ(bare["level"], "error");
}

TEST(LineTest, PlainLineSeparatesFieldsWithTabs) {
  EXPECT_EQ(PlainLine({"t", "info", "hello world", "", ""}), "t\tinfo\thello world\n");
  EXPECT_EQ(PlainLine({"t", "error", "boom", "abc", "def"}),
            "t\terror\tboom\ttrace=abc\tspan=def\n");
}

}  // namespace
}  // namespace corvex::framework::log
