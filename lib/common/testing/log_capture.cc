/*
 * Gathers logger lines under a mutex through a sink that points back at this object; the counting
 * methods work on the copy Lines() returns.
 */
#include "lib/common/testing/log_capture.h"

#include <algorithm>

#include "lib/common/line_logger.h"
#include "lib/common/recover.h"

namespace corvex::common::testing {

LogCapture::LogCapture() {
  SetLineSinkForTest([this](std::string_view line) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  });
}

LogCapture::~LogCapture() { SetLineSinkForTest(nullptr); }

std::vector<std::string> LogCapture::Lines() const {
  // Must come before the lock: the pending stack lines reach the sink, which takes mu_ itself, so
  // waiting with mu_ held would deadlock.
  WaitForStackLinesForTest();
  std::lock_guard lock(mu_);
  return lines_;
}

bool LogCapture::Has(std::string_view prefix) const { return CountStartingWith(prefix) > 0; }

int LogCapture::CountExact(std::string_view line) const {
  const std::vector<std::string> lines = Lines();
  return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

int LogCapture::CountStartingWith(std::string_view prefix) const {
  const std::vector<std::string> lines = Lines();
  return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.starts_with(prefix);
  }));
}

}  // namespace corvex::common::testing
