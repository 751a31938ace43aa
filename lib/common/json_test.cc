/*
 * Checks ParseJson by comparing its results with Map and List values written out by hand. The
 * result is an optional, so an equality check against a Value also proves that the text was
 * accepted; refused texts are checked through has_value. The tests share no state and can run in
 * any order.
 */
#include "lib/common/json.h"

#include <gtest/gtest.h>

#include <string>

namespace corvex::common {
namespace {

TEST(ParseJsonTest, DecodesEveryKind) {
  auto v = ParseJson(R"({"n": 12, "big": 18446744073709551615, "f": -2.5, "s": "x",
                         "t": true, "z": null, "l": [1, "a", [false]], "o": {"k": {}}})");
  ASSERT_TRUE(v.has_value());
  // The literal for "big" rounds just as the decoder's result does: 18446744073709551615 has no
  // exact 64-bit float and becomes 18446744073709551616.
  const Map want{{"n", 12.0},
                 {"big", 18446744073709551615.0},
                 {"f", -2.5},
                 {"s", "x"},
                 {"t", true},
                 {"z", Value()},
                 {"l", List{1.0, "a", List{false}}},
                 {"o", Map{{"k", Map{}}}}};
  EXPECT_EQ(*v, Value(want));
  // Numbers are always 64-bit floats, never integers.
  EXPECT_NE(Lookup(*v->map_if(), "n").float64_if(), nullptr);
}

TEST(ParseJsonTest, RepeatedKeyKeepsTheLastValue) {
  EXPECT_EQ(ParseJson(R"({"a": 1, "b": 2, "a": 3})"), Value(Map{{"a", 3.0}, {"b", 2.0}}));
}

TEST(ParseJsonTest, TopLevelScalars) {
  // An empty optional never equals a Value, so this tells a decoded null from a refused text.
  EXPECT_EQ(ParseJson("null"), Value());
  EXPECT_EQ(ParseJson(" 7 "), Value(7.0));
  EXPECT_EQ(ParseJson(R"("s")"), Value("s"));
  EXPECT_EQ(ParseJson("[]"), Value(List{}));
}

TEST(ParseJsonTest, InvalidTextsGiveNothing) {
  for (const char* bad : {"", "{", "{'a': 1}", R"({"a": 1} x)", R"({"a": 1,})", "nul",
                          "\xef\xbb\xbf{}", "/* c */ {}", R"({"a": "x
y"})"}) {
    EXPECT_FALSE(ParseJson(bad).has_value()) << bad;
  }
}

TEST(ParseJsonTest, NestingDeeperThanAThousandLevelsGivesNothing) {
  // Order filters come from a table other services write; a deep one must
  // not exhaust the stack of the thread that decodes it.
  auto nested = [](int depth) {
    // The object is the first level and the brackets add depth - 1 more, so nested(3) is {"a":
    // [[]]}.
    return R"({"a": )" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  EXPECT_TRUE(ParseJson(nested(1000)).has_value());
  EXPECT_FALSE(ParseJson(nested(1001)).has_value());
  EXPECT_FALSE(ParseJson(std::string(60000, '[') + std::string(60000, ']')).has_value());
}

TEST(ParseJsonTest, InvalidUtf8InStringsReadsAsReplacementCharacter) {
  EXPECT_EQ(ParseJson("{\"a\": \"x\xffy\"}"), Value(Map{{"a", "x\xef\xbf\xbdy"}}));
  EXPECT_EQ(ParseJson("{\"a\": \"\xe4\xb8\xad\"}"), Value(Map{{"a", "\xe4\xb8\xad"}}));
  // Replacement applies only inside strings; the same stray byte after a number is a syntax error.
  EXPECT_FALSE(ParseJson("{\"a\": 1\xff}").has_value());
}

}  // namespace
}  // namespace corvex::common
