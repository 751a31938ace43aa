/*
 * Runs a table of URLs through the parser and compares validity, origin and path. The rows cover a
 * missing scheme, a lone trailing slash, a query string kept in the path, an unsupported scheme
 * and an empty host.
 */
#include "framework/observability/http_post.h"

#include <gtest/gtest.h>

namespace corvex::framework::observability {
namespace {

TEST(ParseHttpUrlTest, SplitsOriginAndPath) {
  struct Case {
    const char* url;
    const char* default_path;
    bool valid;
    const char* origin;
    const char* path;
  };
  const Case cases[] = {
      {"http://127.0.0.1:9411/api/v2/spans", "/x", true, "http://127.0.0.1:9411", "/api/v2/spans"},
      {"http://collector:4318", "/v1/traces", true, "http://collector:4318", "/v1/traces"},
      {"collector:4318/", "/v1/traces", true, "http://collector:4318", "/v1/traces"},
      {"https://stats.example:8443/report?k=v", "", true, "https://stats.example:8443",
       "/report?k=v"},
      {"localhost:8080", "", true, "http://localhost:8080", "/"},
      {"ftp://host/x", "", false, "", ""},
      {"http:///path", "", false, "", ""},
  };
  for (const Case& c : cases) {
    const auto target = ParseHttpUrl(c.url, c.default_path);
    ASSERT_EQ(target.has_value(), c.valid) << c.url;
    // A rejected URL yields no target to dereference; the empty strings in those rows are
    // placeholders.
    if (!c.valid) continue;
    EXPECT_EQ(target->origin, c.origin) << c.url;
    EXPECT_EQ(target->path, c.path) << c.url;
  }
}

}  // namespace
}  // namespace corvex::framework::observability
