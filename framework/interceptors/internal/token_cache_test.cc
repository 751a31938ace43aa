/*
 * Checks the token comparison against a table of pairs, and the cache's expiry on a clock moved by
 * hand, so no test sleeps.
 */
#include "framework/interceptors/internal/token_cache.h"

#include <gtest/gtest.h>

namespace corvex::framework::interceptors::internal {
namespace {

using namespace std::chrono_literals;

TEST(TokensEqualTest, EqualOnlyWhenEveryByteAndTheLengthMatch) {
  struct Case {
    std::string_view expected;
    std::string_view given;
    bool equal;
  };
  // Explicit lengths keep the zero bytes in the string_views; in the last pair the padded bytes
  // agree and only the length differs.
  const Case cases[] = {
      {"s3cr3t", "s3cr3t", true},
      {"s3cr3t", "s3cr3u", false},
      {"s3cr3t", "s3cr3", false},
      {"s3cr3", "s3cr3t", false},
      {"", "", true},
      {"", "x", false},
      {std::string_view("a\0b", 3), std::string_view("a\0c", 3), false},
      {std::string_view("a\0", 2), "a", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TokensEqual(c.expected, c.given), c.equal) << c.expected << " vs " << c.given;
  }
}

TEST(TokenCacheTest, KeepsTokensForTheirLifetime) {
  TokenCache::Clock::time_point now{};
  TokenCache cache(5min, [&] { return now; });
  EXPECT_FALSE(cache.Find("billing"));
  cache.Put("billing", "t1");
  now += 5min - 1s;
  EXPECT_EQ(cache.Find("billing"), "t1");
  EXPECT_FALSE(cache.Find("other"));
  // Exactly 5 minutes after Put the token is gone: the Find a second earlier did not extend its
  // life.
  now += 1s;
  EXPECT_FALSE(cache.Find("billing"));
  cache.Put("billing", "t2");
  EXPECT_EQ(cache.Find("billing"), "t2");
}

}  // namespace
}  // namespace corvex::framework::interceptors::internal
