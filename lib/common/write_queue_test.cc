#include "lib/common/write_queue.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/common/line_logger.h"
#include "lib/task/task.h"
#include "lib/task/wait.h"

namespace corvex::common {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Standard error pointed into a small pipe that nobody reads until the test
// says so.
class StderrPipe {
 public:
  StderrPipe() {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    fcntl(fds[1], F_SETPIPE_SZ, 4096);  // fills after a hundred lines
    read_fd_ = fds[0];
    saved_ = dup(STDERR_FILENO);
    dup2(fds[1], STDERR_FILENO);
    close(fds[1]);
  }
  ~StderrPipe() {
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    close(read_fd_);
  }

  // Reads at most `chunk` bytes, waiting up to 100 ms for them.
  void ReadSome(std::size_t chunk) {
    pollfd ready{read_fd_, POLLIN, 0};
    if (poll(&ready, 1, 100) != 1) return;
    std::string buf(chunk, '\0');
    const ssize_t n = read(read_fd_, buf.data(), buf.size());
    if (n > 0) text_.append(buf.data(), static_cast<std::size_t>(n));
  }

  // Reads until the text read so far matches `done`, at most 30 s.
  bool ReadUntil(const std::regex& done) {
    const auto limit = Clock::now() + 30s;
    while (!std::regex_search(text_, done)) {
      if (Clock::now() > limit) return false;
      ReadSome(1 << 16);
    }
    return true;
  }

  const std::string& text() const { return text_; }

 private:
  int read_fd_ = -1;
  int saved_ = -1;
  std::string text_;
};

bool WaitUntil(const std::function<bool()>& done) {
  const auto limit = Clock::now() + 30s;
  while (!done()) {
    if (Clock::now() > limit) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// On every loop, a task that logs "loop L line I" with I counting up, and a
// task whose timer keeps firing, until Stop.
class LoopsLogging {
 public:
  static constexpr int kLoops = 2;

  LoopsLogging() {
    // Two spawns in a row from outside the loops land on two loops; each then
    // starts its pair of tasks on its own loop.
    for (int loop = 0; loop < kLoops; ++loop) {
      task::Spawn([this, loop] {
        {
          std::lock_guard lock(mu_);
          threads_.insert(std::this_thread::get_id());
        }
        task::Spawn([this, loop] { Log(loop); });
        task::Spawn([this, loop] { Tick(loop); });
      });
    }
  }
  ~LoopsLogging() { Stop(); }

  int lines(int loop) const { return lines_[loop].load(); }
  int ticks(int loop) const { return ticks_[loop].load(); }
  std::size_t threads() {
    std::lock_guard lock(mu_);
    return threads_.size();
  }

  void Stop() {
    stop_.store(true);
    EXPECT_TRUE(WaitUntil([&] { return ended_.load() == 2 * kLoops; }));
  }

 private:
  void Log(int loop) {
    while (!stop_.load()) {
      LogLine("loop " + std::to_string(loop) + " line " + std::to_string(lines_[loop].load()));
      lines_[loop]++;
      // Gives the loop's timer its turn.
      task::SleepUntil(Clock::now() + 50us);
    }
    ended_++;
  }

  void Tick(int loop) {
    while (!stop_.load()) {
      task::SleepUntil(Clock::now() + 1ms);
      ticks_[loop]++;
    }
    ended_++;
  }

  std::atomic<bool> stop_{false};
  std::atomic<int> lines_[kLoops] = {};
  std::atomic<int> ticks_[kLoops] = {};
  std::atomic<int> ended_{0};
  std::mutex mu_;
  std::set<std::thread::id> threads_;  // Guarded by mu_.
};

// The numbers of each loop's lines in the order they were read; fails the
// test on a line that is not whole.
std::map<int, std::vector<int>> LinesByLoop(const std::string& text) {
  static const std::regex kLine(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} loop (\d+) line (\d+))");
  static const std::regex kDropped(
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} log: \d+ lines dropped, output blocked)");
  std::map<int, std::vector<int>> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, kLine)) {
      lines[std::stoi(m[1])].push_back(std::stoi(m[2]));
    } else {
      EXPECT_TRUE(std::regex_match(line, kDropped)) << "not a whole line: " << line;
    }
  }
  return lines;
}

bool Ascending(const std::vector<int>& numbers) {
  for (std::size_t i = 1; i < numbers.size(); ++i) {
    if (numbers[i] <= numbers[i - 1]) return false;
  }
  return true;
}

// A queue limit for one test: the tests after it, the logging of a failed
// assertion included, get the limit back however this one ends.
class ScopedWriteQueueLimit {
 public:
  explicit ScopedWriteQueueLimit(std::size_t bytes) : replaced_(SetWriteQueueLimit(bytes)) {}
  ~ScopedWriteQueueLimit() { SetWriteQueueLimit(replaced_); }
  ScopedWriteQueueLimit(const ScopedWriteQueueLimit&) = delete;
  ScopedWriteQueueLimit& operator=(const ScopedWriteQueueLimit&) = delete;

 private:
  const std::size_t replaced_;
};

TEST(WriteQueueTest, LoopsLoggingIntoAPipeNobodyReadsKeepRunningAndCountWhatTheyDrop) {
  const ScopedWriteQueueLimit small_queue(8 << 10);
  StderrPipe pipe;
  LoopsLogging loops;
  // Long past what the pipe and the queue hold together.
  ASSERT_TRUE(WaitUntil([&] { return loops.lines(0) >= 1000 && loops.lines(1) >= 1000; }))
      << "a loop stopped logging: " << loops.lines(0) << " and " << loops.lines(1) << " lines";
  // With the output still blocked, both loops' timers keep firing and both
  // keep logging.
  const int ticks[] = {loops.ticks(0), loops.ticks(1)};
  const int lines[] = {loops.lines(0), loops.lines(1)};
  EXPECT_TRUE(WaitUntil([&] {
    return loops.ticks(0) >= ticks[0] + 50 && loops.ticks(1) >= ticks[1] + 50 &&
           loops.lines(0) >= lines[0] + 200 && loops.lines(1) >= lines[1] + 200;
  })) << "ticks "
      << ticks[0] << " -> " << loops.ticks(0) << ", " << ticks[1] << " -> " << loops.ticks(1);
  loops.Stop();
  if (task::LoopCount() >= 2) {
    EXPECT_EQ(loops.threads(), 2u) << "both loops took part";
  }

  // Once read, the pipe gets what was queued and then the count of the rest.
  const std::regex dropped(
      R"(\n\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} log: (\d+) lines dropped, output blocked\n)");
  ASSERT_TRUE(pipe.ReadUntil(dropped)) << pipe.text().substr(0, 2000);
  ASSERT_TRUE(FlushWrites(10s));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(pipe.text(), m, dropped));
  const int dropped_count = std::stoi(m[1]);
  const std::map<int, std::vector<int>> read = LinesByLoop(pipe.text());
  std::size_t read_count = 0;
  for (const auto& [loop, numbers] : read) {
    EXPECT_TRUE(Ascending(numbers)) << "loop " << loop << "'s lines out of order";
    read_count += numbers.size();
  }
  EXPECT_GT(dropped_count, 0);
  EXPECT_EQ(static_cast<int>(read_count) + dropped_count, loops.lines(0) + loops.lines(1))
      << "every line is either written or counted as dropped";
}

TEST(WriteQueueTest, EachLoopsLinesArriveWholeOnceAndInOrderThroughASlowReader) {
  StderrPipe pipe;
  LoopsLogging loops;
  // A reader that empties the pipe in bursts, each once the loops have
  // logged more than it holds, so that the writer thread has a backlog to
  // write when room comes while the loops go on logging.
  std::atomic<bool> reading{true};
  std::thread reader([&] {
    int read_at = 0;
    while (reading.load()) {
      WaitUntil(
          [&] { return !reading.load() || loops.lines(0) + loops.lines(1) >= read_at + 150; });
      read_at = loops.lines(0) + loops.lines(1);
      pipe.ReadSome(1 << 16);
    }
  });
  EXPECT_TRUE(WaitUntil([&] { return loops.lines(0) >= 1500 && loops.lines(1) >= 1500; }));
  loops.Stop();
  reading.store(false);
  reader.join();
  for (int loop = 0; loop < LoopsLogging::kLoops; ++loop) {
    const std::string last =
        "loop " + std::to_string(loop) + " line " + std::to_string(loops.lines(loop) - 1) + "\n";
    ASSERT_TRUE(pipe.ReadUntil(std::regex(last))) << "missing: " << last;
  }
  const std::map<int, std::vector<int>> read = LinesByLoop(pipe.text());
  for (int loop = 0; loop < LoopsLogging::kLoops; ++loop) {
    std::vector<int> expected(static_cast<std::size_t>(loops.lines(loop)));
    for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<int>(i);
    EXPECT_EQ(read.at(loop), expected) << "loop " << loop;
  }
  EXPECT_EQ(pipe.text().find("dropped"), std::string::npos);
}

}  // namespace
}  // namespace corvex::common
