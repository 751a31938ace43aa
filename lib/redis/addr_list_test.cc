/*
 * Compares parsed pool lists with the exact entries expected, including padded, empty and repeated
 * ones.
 */
#include "lib/redis/addr_list.h"

#include <gtest/gtest.h>

namespace corvex::redis {
namespace {

TEST(ParseAddrsTest, EntriesAreSplitAtCommasThenAtEqualSignsExactly) {
  struct AddrCase {
    const char* text;
    std::vector<PoolAddress> entries;
  };
  // An empty address differs from an absent one: "a=" gives "", while "nohost" gives nullopt.
  // Repeated codes stay separate entries in their order.
  const AddrCase cases[] = {
      {"newother=host:6379", {{"newother", "host:6379"}}},
      {"a=h1:1,b=h2:2", {{"a", "h1:1"}, {"b", "h2:2"}}},
      {"a=h:1=x", {{"a", "h:1"}}},
      {"nohost", {{"nohost", std::nullopt}}},
      {" a = h:1 ", {{" a ", " h:1 "}}},
      {"a=", {{"a", ""}}},
      {"", {{"", std::nullopt}}},
      {"a=h:1,", {{"a", "h:1"}, {"", std::nullopt}}},
      {"a=h:1,a=h:2", {{"a", "h:1"}, {"a", "h:2"}}},
  };
  for (const AddrCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseAddrs(c.text), c.entries);
  }
}

}  // namespace
}  // namespace corvex::redis
