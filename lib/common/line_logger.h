// The standard line logger: one line on standard error per call, beginning
// with the local date and time as "YYYY/MM/DD hh:mm:ss " and then the items
// separated by single blanks.
//
// Each line leaves whole through lib/common/write_queue.h, at once when the
// output takes it, so lines from concurrent threads never interleave, and
// through its writer thread when it does not, so that a loop thread never
// waits for standard error. Safe from any thread.
#pragma once

#include <concepts>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/common/value.h"

namespace corvex::common {

// Writes date, time, `text` and a newline to standard error.
void LogLine(std::string_view text);

// Writes `text` and a newline to standard output, without a date.
void StdoutLine(std::string_view text);

// Test hooks: while a sink is set, the lines of LogLine (respectively
// StdoutLine) go to it instead, as the text without date and newline. An empty
// function restores the real streams.
void SetLineSinkForTest(std::function<void(std::string_view)> sink);
void SetStdoutSinkForTest(std::function<void(std::string_view)> sink);

namespace log_internal {

inline void AppendItem(std::string& out, std::string_view s) { out += s; }
inline void AppendItem(std::string& out, const char* s) { out += s; }
inline void AppendItem(std::string& out, const std::string& s) { out += s; }
inline void AppendItem(std::string& out, const Value& v) { out += v.ToLogText(); }
inline void AppendItem(std::string& out, bool b) { out += b ? "true" : "false"; }
inline void AppendItem(std::string& out, double d) { out += Value(d).ToLogText(); }
template <std::integral I>
requires(!std::same_as<I, bool> && !std::same_as<I, char>) void AppendItem(std::string& out, I i) {
  out += std::to_string(i);
}
inline void AppendItem(std::string& out, const std::vector<Value>& list) {
  out += '[';
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ' ';
    out += list[i].ToLogText();
  }
  out += ']';
}

}  // namespace log_internal

// Joins the items with single blanks and logs them with LogLine: texts as they
// are, integers in decimal, floats and loose values in their log form, an
// argument list as "[v1 v2]".
template <class... A>
void Println(const A&... items) {
  std::string line;
  bool first = true;
  auto append = [&](const auto& item) {
    if (!first) line += ' ';
    first = false;
    log_internal::AppendItem(line, item);
  };
  (append(items), ...);
  LogLine(line);
}

}  // namespace corvex::common
