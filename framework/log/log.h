// The framework's structured logger.
//
// Until Setup runs (and again after Close), lines go to the console as JSON
// at level info and above: debug, info and stat lines on standard output,
// error and severe lines on standard error. Setup configures the destination
// (console; files under Path; or a volume, files under Path/ServiceName/<host>),
// the encoding (json or plain), the level and the rotation of files. File and
// volume modes write access.log (debug, info), error.log, severe.log and
// stat.log.
//
// Every line leaves whole through lib/common/write_queue.h: at once when the
// output takes it, so lines of concurrent calls never interleave, and through
// its writer thread when the output is busy, so that a slow or full output
// never stalls a loop thread's tasks (a bounded queue; what exceeds it is
// dropped and counted). All functions are safe to call from any thread at any
// time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvex::framework::log {

enum class Level { kDebug, kInfo, kError, kSevere };

struct LogOptions {
  std::string ServiceName;        // names the volume folder
  std::string Mode = "console";   // console, file or volume
  std::string Encoding = "json";  // json or plain
  std::string TimeFormat;         // Go reference layout; empty: 2006-01-02T15:04:05.000Z07:00
  std::string Path = "logs";
  std::string Level = "info";  // debug, info, error or severe
  bool Compress = false;       // gzip rotated files
  int64_t KeepDays = 0;        // 0: keep rotated files forever
  int64_t StackCooldownMillis = 100;
  int64_t MaxBackups = 0;          // 0: no limit
  int64_t MaxSize = 0;             // megabytes, for size rotation; 0: no limit
  std::string Rotation = "daily";  // daily or size
};

// Switches the logger to `options`; the error text (bad value, or a log file
// that cannot be created) leaves the previous set-up in place.
std::optional<std::string> Setup(const LogOptions& options);

// Closes the log files; later lines go to the console again.
void Close();

void Debug(std::string_view message);
void Info(std::string_view message);
void Error(std::string_view message);
void Severe(std::string_view message);

// Same, with the trace and span ids of a call. Empty ids fall back to the
// ids of the TraceScope active on this task or thread; with none they are
// left out.
void Write(Level level, std::string_view message, std::string_view trace_id = {},
           std::string_view span_id = {});

// An error line followed by the current call stack. The stack is written at
// most once per StackCooldownMillis; within the cooldown only the message is.
void ErrorStack(std::string_view message, std::string_view trace_id = {},
                std::string_view span_id = {});

// A statistics line (level "stat", kept with info): stat.log in file modes.
void Stat(std::string_view message);

// Makes the lines written on this task (or, outside tasks, this thread) carry
// a call's trace and span ids while the scope lives. Scopes nest; the
// previous ids come back at the end.
class TraceScope {
 public:
  TraceScope(std::string_view trace_id, std::string_view span_id);
  ~TraceScope();
  TraceScope(const TraceScope&) = delete;
  TraceScope& operator=(const TraceScope&) = delete;

 private:
  std::string saved_trace_;
  std::string saved_span_;
};

}  // namespace corvex::framework::log
