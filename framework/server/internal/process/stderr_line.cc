/*
 * Writes a line stamped with the local time straight to the descriptor, with no stdio buffer in
 * between.
 */
#include "framework/server/internal/process/stderr_line.h"

#include <unistd.h>

#include <ctime>
#include <string>

namespace corvex::framework::internal {

void WriteStderrLine(std::string_view text) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp, n);
  line.append(text);
  line += '\n';
  std::size_t written = 0;
  // write may take only part of the line; the loop sends the rest and gives up on an error.
  while (written < line.size()) {
    const ssize_t w = ::write(STDERR_FILENO, line.data() + written, line.size() - written);
    if (w <= 0) break;
    written += static_cast<std::size_t>(w);
  }
}

}  // namespace corvex::framework::internal
