// LogCapture collects the lines of the standard line logger while it lives,
// from whichever thread writes them; they do not reach standard error then.
// One capture at a time: it takes over the logger's test sink and gives it
// back when destroyed.
//
// Every reader first waits until the stack lines of failures recovered so far
// (lib/common/recover.h) have been written, so that a test sees a recovered
// failure whole. Safe to use from several threads.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace corvex::common::testing {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const;
  // Whether some line starts with prefix.
  bool Has(std::string_view prefix) const;
  // Lines equal to line.
  int CountExact(std::string_view line) const;
  // Lines starting with prefix.
  int CountStartingWith(std::string_view prefix) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;  // Guarded by mu_.
};

}  // namespace corvex::common::testing
