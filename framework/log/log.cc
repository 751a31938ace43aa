#include "framework/log/log.h"

#include <unistd.h>

#include <chrono>
#include <ctime>
#include <string>

#include <nlohmann/json.hpp>

namespace corvex::framework::log {
namespace {

std::string Timestamp() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t secs = system_clock::to_time_t(now);
  const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  char zone[8];
  std::strftime(zone, sizeof zone, "%z", &tm);
  std::string out(buf, n);
  char frac[8];
  std::snprintf(frac, sizeof frac, ".%03d", static_cast<int>(millis));
  out += frac;
  // +0800 -> +08:00
  std::string z(zone);
  if (z.size() == 5) z.insert(3, ":");
  return out + z;
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug: return "debug";
    case Level::kInfo: return "info";
    case Level::kError: return "error";
    case Level::kSevere: return "severe";
  }
  return "info";
}

}  // namespace

void Write(Level level, std::string_view message, std::string_view trace_id,
           std::string_view span_id) {
  if (level < Level::kInfo) return;
  nlohmann::json line;
  line["@timestamp"] = Timestamp();
  line["caller"] = "corvex";
  line["content"] = std::string(message);
  line["level"] = LevelName(level);
  if (!span_id.empty()) line["span"] = std::string(span_id);
  if (!trace_id.empty()) line["trace"] = std::string(trace_id);
  std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  text += '\n';
  // One write per line, so lines of concurrent calls never interleave.
  ssize_t off = 0;
  while (off < static_cast<ssize_t>(text.size())) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data() + off, text.size() - off);
    if (n <= 0) break;
    off += n;
  }
}

void Debug(std::string_view message) { Write(Level::kDebug, message); }
void Info(std::string_view message) { Write(Level::kInfo, message); }
void Error(std::string_view message) { Write(Level::kError, message); }
void Severe(std::string_view message) { Write(Level::kSevere, message); }

}  // namespace corvex::framework::log
