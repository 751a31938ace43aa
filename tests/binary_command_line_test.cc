// The corvex binary's command line and its start-up failures: what it prints
// and the status it ends with, before it serves anything.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/scratch.h"

namespace corvex {
namespace {

using corvex::testing::ChildProcess;
using corvex::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

const std::string kBinary = CORVEX_BINARY;
const std::string kUsage = "Usage of " + kBinary +
                           ":\n"
                           "  -f string\n"
                           "    \tthe config file (default \"etc/corvex.yaml\")\n";
// The line logger's prefix: local date and time.
const std::string kDated = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

Outcome RunCorvex(const std::vector<std::string>& args, const std::string& cwd) {
  std::vector<std::string> argv = {kBinary};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildProcess child(argv, cwd);
  const int status = child.Wait();
  return {status, child.out(), child.err()};
}

TEST(CommandLine, HelpAndMistakesPrintTheUsage) {
  TempDir dir;
  const struct {
    std::vector<std::string> args;
    int status;
    std::string error_line;  // printed before the usage; empty for help
  } cases[] = {
      {{"-h"}, 0, ""},
      {{"-help"}, 0, ""},
      {{"--h"}, 0, ""},
      {{"--help"}, 0, ""},
      {{"-f", "x.yaml", "-h"}, 0, ""},
      {{"-x"}, 2, "flag provided but not defined: -x"},
      {{"--config=x.yaml"}, 2, "flag provided but not defined: -config"},
      {{"-f"}, 2, "flag needs an argument: -f"},
      {{"---f", "x.yaml"}, 2, "bad flag syntax: ---f"},
      {{"x.yaml"}, 2, "unexpected argument: x.yaml"},
      {{"-f", "x.yaml", "extra"}, 2, "unexpected argument: extra"},
      {{"--", "x.yaml"}, 2, "unexpected argument: x.yaml"},
  };
  for (const auto& c : cases) {
    const std::string name = ::testing::PrintToString(c.args);
    const Outcome outcome = RunCorvex(c.args, dir.path());
    EXPECT_EQ(outcome.status, c.status) << name;
    EXPECT_EQ(outcome.err, (c.error_line.empty() ? "" : c.error_line + "\n") + kUsage) << name;
    EXPECT_EQ(outcome.out, "") << name;
  }
}

TEST(CommandLine, EveryFormOfMinusFNamesTheFile) {
  TempDir dir;
  const struct {
    std::vector<std::string> args;
    std::string path;
  } cases[] = {
      {{}, "etc/corvex.yaml"},
      {{"-f", "a.yaml"}, "a.yaml"},
      {{"-f=b.yaml"}, "b.yaml"},
      {{"--f", "c.yaml"}, "c.yaml"},
      {{"--f=d.yaml"}, "d.yaml"},
      {{"-f", "a.yaml", "-f", "e.yaml"}, "e.yaml"},  // the last one counts
      {{"-f", "-h"}, "-h"},                          // a value, not an option
  };
  // None of the files exists: the failure names the path that was read.
  for (const auto& c : cases) {
    const std::string name = ::testing::PrintToString(c.args);
    const Outcome outcome = RunCorvex(c.args, dir.path());
    EXPECT_EQ(outcome.status, 1) << name;
    EXPECT_THAT(outcome.err, MatchesRegex(kDated + "error: config file " + c.path + ", [^\n]+\n"))
        << name;
    EXPECT_EQ(outcome.out, "") << name;
  }
}

TEST(CommandLine, DefaultFileIsReadFromTheWorkingDirectory) {
  TempDir dir;
  dir.WriteFile("etc/corvex.yaml", corvex::testing::ServiceConfig("127.0.0.1:1", "prod"));
  const Outcome outcome = RunCorvex({}, dir.path());
  EXPECT_EQ(outcome.status, 1);
  EXPECT_THAT(
      outcome.err,
      MatchesRegex(kDated + "error: config file etc/corvex\\.yaml, error: value \"prod\" is "
                            "not defined in options \"\\[dev test rt pre pro\\]\"\n"));
}

TEST(StartUp, AuthWithoutACompleteCredentialStoreEndsTheProcess) {
  TempDir dir;
  const struct {
    const char* extra;
    const char* error;
  } cases[] = {
      {"Auth: true\n", "empty redis host"},
      {"Auth: true\nRedis:\n  Host: 127.0.0.1:6379\n", "empty redis key"},
  };
  for (const auto& c : cases) {
    const std::string path =
        dir.WriteFile("auth.yaml", corvex::testing::ServiceConfig("127.0.0.1:1", "dev", c.extra));
    const Outcome outcome = RunCorvex({"-f", path}, dir.path());
    EXPECT_EQ(outcome.status, 1) << c.error;
    // The stores are opened first (their failures are logged), then server
    // creation ends the process on its last line, before any start line.
    EXPECT_THAT(outcome.err, MatchesRegex("(.*\n)?" + kDated + c.error + "\n")) << c.error;
    EXPECT_THAT(outcome.out, HasSubstr("初始化mysql")) << c.error;
    EXPECT_THAT(outcome.out, Not(HasSubstr("Starting rpc server"))) << c.error;
  }
}

}  // namespace
}  // namespace corvex
