// The framework logger bound to one call: every line carries the call's trace
// and span ids (when tracing set them), so a call's lines can be found
// together.
//
// Cheap to make per call; copies the ids, so it may outlive the Call. Safe to
// use from any thread.
#pragma once

#include <string>
#include <string_view>

#include "framework/call/call.h"
#include "framework/log/log.h"

namespace corvex::framework {

class CallLogger {
 public:
  explicit CallLogger(const Call& call) : trace_id_(call.trace_id), span_id_(call.span_id) {}

  void Debug(std::string_view message) const { Write(log::Level::kDebug, message); }
  void Info(std::string_view message) const { Write(log::Level::kInfo, message); }
  void Error(std::string_view message) const { Write(log::Level::kError, message); }
  void Severe(std::string_view message) const { Write(log::Level::kSevere, message); }

 private:
  void Write(log::Level level, std::string_view message) const {
    log::Write(level, message, trace_id_, span_id_);
  }

  const std::string trace_id_;
  const std::string span_id_;
};

}  // namespace corvex::framework
