// Writing a whole buffer with write(2), which may take less than it is given
// (a signal that comes while a pipe or socket write waits) or be interrupted
// before it takes anything (EINTR).
//
// Blocks the calling thread for as long as the descriptor makes it wait, so a
// loop thread writes through lib/common/write_queue.h instead. Safe from any
// thread; writes of several threads to one descriptor may interleave where a
// write was cut short.
#pragma once

#include <string_view>

namespace corvex::common {

// Writes all of `data` to `fd`, going on after short and interrupted writes.
// False when a write fails or takes nothing; the rest is then lost, as the
// callers (log lines, a usage text, a last word before exit) have nowhere
// else to put it.
bool WriteAll(int fd, std::string_view data);

}  // namespace corvex::common
