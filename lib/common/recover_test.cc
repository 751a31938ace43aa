/*
 * Drives Catch through a normal return, a Failure, and exceptions of other types. Each test sets
 * up its LogCapture before the operation runs, so the log lines land in memory. Lines() waits for
 * the background stack lines, which is why the tests can inspect them without sleeping.
 */
#include "lib/common/recover.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "lib/common/testing/log_capture.h"

namespace corvex::common {
namespace {

using testing::LogCapture;

[[gnu::noinline]] int RaisingStep() { Raise("the document client is absent"); }

// Not derived from std::exception, so it reaches Catch's catch-all branch.
struct NotAnException {};

TEST(CatchTest, ANormalEndReturnsTheResultAndLogsNothing) {
  LogCapture capture;
  EXPECT_EQ(Catch(-1, [] { return 7; }), 7);
  EXPECT_TRUE(capture.Lines().empty());
}

TEST(CatchTest, ARaisedFailureIsLoggedWithOneLinePerFrameAndGivesTheFailureResult) {
  LogCapture capture;
  EXPECT_EQ(Catch(-1, [] { return RaisingStep(); }), -1);
  const std::vector<std::string> lines = capture.Lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "the document client is absent");
  bool names_raising_step = false;
  for (size_t i = 1; i < lines.size(); ++i) {
    // "file,line", or "symbol,address" for frames without line information.
    const size_t comma = lines[i].rfind(',');
    // The last comma separates the two parts, since a path or symbol may contain commas itself.
    ASSERT_NE(comma, std::string::npos) << lines[i];
    EXPECT_NE(comma + 1, lines[i].size()) << lines[i];
    if (lines[i].find("recover_test.cc,") != std::string::npos) names_raising_step = true;
  }
#ifdef CORVEX_HAVE_LIBBACKTRACE
  EXPECT_TRUE(names_raising_step) << "no frame of this test file among the stack lines";
#else
  (void)names_raising_step;
#endif
}

TEST(CatchTest, OtherExceptionsAreStoppedToo) {
  LogCapture capture;
  EXPECT_EQ(Catch(-1, []() -> int { throw std::out_of_range("index 3 out of range"); }), -1);
  EXPECT_EQ(Catch(-1, []() -> int { throw NotAnException{}; }), -1);
  const std::vector<std::string> lines = capture.Lines();
  // Searched for, not indexed: stack lines of the first failure may be written before the second
  // text.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "index 3 out of range"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "unknown failure"), lines.end());
}

}  // namespace
}  // namespace corvex::common
