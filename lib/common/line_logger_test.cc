/*
 * Checks the text that Println builds and the bytes that LogLine and StdoutLine send out. The
 * first test catches lines with a sink; the others swap the real descriptor for a temporary file
 * through CapturedFd and read it back.
 */
#include "lib/common/line_logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

namespace corvex::common {
namespace {

TEST(LineLoggerTest, PrintlnJoinsItemsWithSingleBlanks) {
  std::vector<std::string> lines;
  SetLineSinkForTest([&](std::string_view line) { lines.emplace_back(line); });
  std::vector<Value> args{5, "x", Value(), 2.5};
  Println("select * from t where a=?", args);
  Println("mysql", std::string("q"), std::vector<Value>{});
  Println(int64_t{-3}, 7u, Value(Map{{"k", 1}}), true, 2.5, 1e6);
  // The sink refers to the local vector, so it has to go before the vector does.
  SetLineSinkForTest(nullptr);
  EXPECT_EQ(lines, (std::vector<std::string>{"select * from t where a=? [5 x <nil> 2.5]",
                                             "mysql q []", "-3 7 map[k:1] true 2.5 1e+06"}));
}

// Reads what LogLine and StdoutLine write to the real descriptors.
class CapturedFd {
 public:
  // saved_ is duplicated before dup2 replaces fd_, so the destructor can put the original stream
  // back.
  explicit CapturedFd(int fd) : fd_(fd), saved_(dup(fd)) {
    char path[] = "/tmp/corvex_line_logger_XXXXXX";
    file_ = mkstemp(path);
    // The open descriptors keep the file usable without a name, and it vanishes once the last one
    // closes.
    unlink(path);
    dup2(file_, fd_);
  }
  ~CapturedFd() {
    dup2(saved_, fd_);
    close(saved_);
    close(file_);
  }
  std::string Read() {
    std::string out;
    char buf[512];
    // fd_ and file_ share one offset, which stands after the written bytes until rewound here.
    // Reading to the end brings it back there, so a second Read returns the same text.
    lseek(file_, 0, SEEK_SET);
    for (ssize_t n; (n = read(file_, buf, sizeof buf)) > 0;) out.append(buf, n);
    return out;
  }

 private:
  int fd_, saved_, file_;
};

TEST(LineLoggerTest, LogLineStartsWithLocalDateAndTime) {
  CapturedFd err(STDERR_FILENO);
  LogLine("初始化 x");
  EXPECT_TRUE(std::regex_match(err.Read(), std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )"
                                                      "初始化 x\n")))
      << err.Read();
}

TEST(LineLoggerTest, StdoutLineHasNoDate) {
  CapturedFd out(STDOUT_FILENO);
  StdoutLine("QueryCount need query like < select count(*) from ..... >");
  EXPECT_EQ(out.Read(), "QueryCount need query like < select count(*) from ..... >\n");
}

}  // namespace
}  // namespace corvex::common
