/*
 * Turns a text into one finished line, newline included, and hands it to WriteLine for standard
 * error or standard output. Before that, LogLine and StdoutLine offer the bare text to ToTestSink,
 * which takes it if a sink for that stream is installed. SetSink and ToTestSink meet in one shared
 * Sinks record under its mutex.
 */
#include "lib/common/line_logger.h"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>

#include "lib/common/write_queue.h"

namespace corvex::common {
namespace {

struct Sinks {
  std::mutex mu;
  std::function<void(std::string_view)> log;  // Guarded by mu.
  std::function<void(std::string_view)> out;  // Guarded by mu.
};

Sinks& TestSinks() {
  // Never deleted, so a line logged during static destruction still finds a live mutex.
  static Sinks* sinks = new Sinks;
  return *sinks;
}

// Set while any test sink is installed, so that real logging skips the lock.
std::atomic<bool> sinks_installed{false};

// Returns true when a test sink took the line.
bool ToTestSink(bool is_log, std::string_view text) {
  if (!sinks_installed.load(std::memory_order_acquire)) return false;
  Sinks& sinks = TestSinks();
  std::lock_guard lock(sinks.mu);
  auto& sink = is_log ? sinks.log : sinks.out;
  // The flag covers both streams, so the sink for this one can still be empty.
  if (!sink) return false;
  // Called with mu held, so a sink must not log or set a sink itself; mu is not recursive.
  sink(text);
  return true;
}

void SetSink(bool is_log, std::function<void(std::string_view)> sink) {
  Sinks& sinks = TestSinks();
  std::lock_guard lock(sinks.mu);
  (is_log ? sinks.log : sinks.out) = std::move(sink);
  // Computed from both sinks: clearing one while the other is set leaves the flag on.
  sinks_installed.store(sinks.log || sinks.out, std::memory_order_release);
}

}  // namespace

void LogLine(std::string_view text) {
  if (ToTestSink(true, text)) return;
  time_t now = ::time(nullptr);
  struct tm local;
  ::localtime_r(&now, &local);
  char stamp[32];
  int n = std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                        local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string line;
  // For a four-digit year n is 20, the length of "YYYY/MM/DD hh:mm:ss "; the extra 1 is the
  // newline.
  line.reserve(static_cast<size_t>(n) + text.size() + 1);
  line.append(stamp, static_cast<size_t>(n));
  line.append(text);
  line += '\n';
  WriteLine(STDERR_FILENO, std::move(line));
}

void StdoutLine(std::string_view text) {
  if (ToTestSink(false, text)) return;
  std::string line(text);
  line += '\n';
  WriteLine(STDOUT_FILENO, std::move(line));
}

void SetLineSinkForTest(std::function<void(std::string_view)> sink) {
  SetSink(true, std::move(sink));
}

void SetStdoutSinkForTest(std::function<void(std::string_view)> sink) {
  SetSink(false, std::move(sink));
}

}  // namespace corvex::common
