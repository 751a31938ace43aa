// The process-wide logger in its file and volume modes.
#include "framework/log/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace corvex::framework::log {
namespace {

namespace fs = std::filesystem;

class LogTest : public ::testing::Test {
 protected:
  // The logger is process-wide, so tests share its state; a folder per test keeps their files
  // apart. mkdtemp fills in the X's in place, which is why the pattern is a writable array and not
  // a string literal.
  void SetUp() override {
    char pattern[] = "/tmp/obs-logger-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // Close comes first, so the logger has let go of its files and is back on the console before
    // their folder disappears.
    Close();
    fs::remove_all(dir_);
  }

  // A missing file gives an empty vector, just as an empty file does, so a count of 0 doesn't show
  // that the file exists.
  static std::vector<std::string> Lines(const fs::path& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  LogOptions FileOptions(const std::string& level) const {
    LogOptions options;
    options.Mode = "file";
    options.Path = dir_.string();
    options.Level = level;
    return options;
  }

  fs::path dir_;
};

TEST_F(LogTest, FileModeSendsEachLevelToItsFileAsJson) {
  ASSERT_EQ(log::Setup(FileOptions("info")), std::nullopt);
  Debug("hidden");
  Info("served");
  {
    // Error passes no ids, so both must come from this scope. The block ends before Severe, so the
    // later lines don't carry them.
    TraceScope scope("0af7651916cd43dd8448eb211c80319c", "b7c831c35306241b");
    Error("store failed");
  }
  Severe("cannot continue");
  Stat("calls: 3");
  Write(Level::kInfo, "explicit ids", "aaaa", "bbbb");
  // The files are read only after Close, when the logger is done with them.
  Close();

  // Two lines remain: "served" and "explicit ids". The debug line falls below the info level, and
  // the stat line has its own file.
  const auto access = Lines(dir_ / "access.log");
  ASSERT_EQ(access.size(), 2u);
  const auto served = nlohmann::json::parse(access[0]);
  EXPECT_EQ(served["level"], "info");
  EXPECT_EQ(served["content"], "served");
  EXPECT_FALSE(served.contains("trace"));
  EXPECT_EQ(nlohmann::json::parse(access[1])["trace"], "aaaa");

  const auto errors = Lines(dir_ / "error.log");
  ASSERT_EQ(errors.size(), 1u);
  const auto failed = nlohmann::json::parse(errors[0]);
  EXPECT_EQ(failed["level"], "error");
  EXPECT_EQ(failed["trace"], "0af7651916cd43dd8448eb211c80319c");
  EXPECT_EQ(failed["span"], "b7c831c35306241b");

  ASSERT_EQ(Lines(dir_ / "severe.log").size(), 1u);
  const auto stats = Lines(dir_ / "stat.log");
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(stats[0])["level"], "stat");
}

TEST_F(LogTest, LevelFiltersLowerLevels) {
  struct Case {
    const char* level;
    size_t access, errors, severe;
  };
  // Access counts the debug and info lines together: at "debug" both pass (2), at "info" only one,
  // and from "error" upwards none.
  const Case cases[] = {
      {"debug", 2, 1, 1},
      {"info", 1, 1, 1},
      {"error", 0, 1, 1},
      {"severe", 0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    // Log files are opened for appending, so lines of the previous case would add to the counts.
    // Setup has to create the folder again.
    fs::remove_all(dir_);
    ASSERT_EQ(log::Setup(FileOptions(c.level)), std::nullopt);
    Debug("d");
    Info("i");
    Error("e");
    Severe("s");
    Close();
    EXPECT_EQ(Lines(dir_ / "access.log").size(), c.access);
    EXPECT_EQ(Lines(dir_ / "error.log").size(), c.errors);
    EXPECT_EQ(Lines(dir_ / "severe.log").size(), c.severe);
  }
}

TEST_F(LogTest, PlainVolumeModeWritesUnderServiceAndHost) {
  LogOptions options;
  options.Mode = "volume";
  options.Path = dir_.string();
  options.ServiceName = "corvex.rpc";
  options.Encoding = "plain";
  options.TimeFormat = "2006/01/02";
  ASSERT_EQ(log::Setup(options), std::nullopt);
  Write(Level::kInfo, "hello", "t1", "s1");
  Close();

  // The buffer starts zeroed and its last byte is withheld from gethostname, so the name is
  // terminated even if it is cut short.
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  const auto lines = Lines(dir_ / "corvex.rpc" / host / "access.log");
  ASSERT_EQ(lines.size(), 1u);
  // The layout 2006/01/02 gives ten characters, so substr(10) drops the date and the check holds
  // on whatever day it runs.
  EXPECT_EQ(lines[0].substr(10), "\tinfo\thello\ttrace=t1\tspan=s1");
}

TEST_F(LogTest, ErrorStackAddsTheStackOncePerCooldown) {
  LogOptions options = FileOptions("info");
  // A minute is far longer than the two calls take, so the second one falls within the cooldown.
  options.StackCooldownMillis = 60'000;
  ASSERT_EQ(log::Setup(options), std::nullopt);
  ErrorStack("first panic");
  ErrorStack("second panic");
  Close();
  const auto errors = Lines(dir_ / "error.log");
  ASSERT_EQ(errors.size(), 2u);
  const std::string first = nlohmann::json::parse(errors[0])["content"];
  // The stack's text varies between builds, so only the message and the line break after it are
  // checked. JSON escapes that break, which keeps message and stack on one line of the file.
  EXPECT_TRUE(first.starts_with("first panic\n")) << first;
  EXPECT_EQ(nlohmann::json::parse(errors[1])["content"], "second panic");
}

TEST_F(LogTest, SetupRejectsBadValuesAndUnwritableFolders) {
  // A regular file stands where a folder is needed, so creating "taken/logs" fails whatever
  // permissions the test runs with.
  std::ofstream(dir_ / "taken") << "x";
  struct Case {
    const char* name;
    LogOptions options;
    const char* want;
  };
  LogOptions unwritable = FileOptions("info");
  unwritable.Path = (dir_ / "taken" / "logs").string();
  LogOptions bad_mode;
  bad_mode.Mode = "stdout";
  LogOptions bad_level;
  bad_level.Level = "warn";
  const Case cases[] = {
      {"unwritable", unwritable, "taken"},
      {"mode", bad_mode, "stdout"},
      {"level", bad_level, "warn"},
  };
  for (const Case& c : cases) {
    const auto error = log::Setup(c.options);
    ASSERT_TRUE(error) << c.name;
    EXPECT_NE(error->find(c.want), std::string::npos) << *error;
  }
}

}  // namespace
}  // namespace corvex::framework::log
