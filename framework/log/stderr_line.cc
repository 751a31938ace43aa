#include "framework/log/stderr_line.h"

#include <unistd.h>

#include <chrono>
#include <string>

#include "framework/log/line_format.h"
#include "lib/common/write_all.h"

namespace corvex::framework::log {

void WriteStderrLine(std::string_view text) {
  // The line logger's layout (lib/common/line_logger.h), not the framework
  // log's tab-separated one: these lines join the line logger's on standard
  // error, and may come before the framework log is set up.
  std::string line = FormatTime("2006/01/02 15:04:05 ", std::chrono::system_clock::now());
  line.append(text);
  line += '\n';
  corvex::common::WriteAll(STDERR_FILENO, line);
}

}  // namespace corvex::framework::log
