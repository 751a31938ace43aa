// The framework's structured logger.
//
// Until Setup runs, lines go to standard output as JSON, one object a line,
// at level info and above. Setup configures destination (console, files under
// a folder, or a volume), encoding (json or plain), level and rotation from the
// Log settings. Every line is flushed as it is written. Safe to call from any
// thread, before and after Setup.
#pragma once

#include <string>
#include <string_view>

namespace corvex::framework::log {

enum class Level { kDebug, kInfo, kError, kSevere };

void Debug(std::string_view message);
void Info(std::string_view message);
void Error(std::string_view message);
void Severe(std::string_view message);

// Same, with the trace and span ids of a call (empty ids are left out).
void Write(Level level, std::string_view message, std::string_view trace_id = {},
           std::string_view span_id = {});

}  // namespace corvex::framework::log
