// Callers' tokens are compared in time that does not depend on where a guess
// goes wrong: the authentication decides only through TokensEqual, and
// TokensEqual has no way out before it has looked at every byte. (What the
// comparison answers is tested beside it, in framework/interceptors.)
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

namespace corvex::faults {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

std::string Source(const std::string& path) {
  std::ifstream in(std::string(CORVEX_SOURCE_DIR) + "/" + path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_FALSE(text.str().empty()) << path;
  return text.str();
}

// The text of the function that starts with `signature`, up to its closing
// brace at the start of a line.
std::string FunctionBody(const std::string& source, const std::string& signature) {
  const size_t start = source.find(signature);
  if (start == std::string::npos) return "";
  return source.substr(start, source.find("\n}\n", start) - start);
}

TEST(TokenComparison, AuthenticationDecidesOnlyThroughTokensEqual) {
  const std::string auth = Source("framework/interceptors/auth.cc");
  EXPECT_THAT(auth, HasSubstr("TokensEqual(*expected, *token)"));
  // Any other comparison of the caller's token or the stored one would end
  // at the first differing byte.
  EXPECT_THAT(
      auth, Not(ContainsRegex(R"((\*token|\*expected)\s*(==|!=)|(==|!=)\s*(\*token|\*expected))")));
  EXPECT_THAT(auth, Not(ContainsRegex(R"(compare\(|memcmp|strcmp|strncmp)")));
}

TEST(TokenComparison, TokensEqualLooksAtEveryByteBeforeAnswering) {
  const std::string body =
      FunctionBody(Source("framework/interceptors/internal/token_cache.cc"), "bool TokensEqual(");
  ASSERT_FALSE(body.empty());
  // One return, at the end; no break out of the loop; no comparison that
  // stops early.
  const std::regex returns(R"(\breturn\b)");
  EXPECT_EQ(std::distance(std::sregex_iterator(body.begin(), body.end(), returns),
                          std::sregex_iterator()),
            1)
      << body;
  EXPECT_THAT(body,
              Not(ContainsRegex(R"(\bbreak\b|memcmp|strcmp|\.compare|expected\s*==|given\s*==)")))
      << body;
}

}  // namespace
}  // namespace corvex::faults
