// Writes of log lines that must never stall a loop thread.
//
// Standard error may be a slow pipe (or a full one), and a loop thread that
// blocks in write(2) stops every task on it. Threads marked as loop threads
// therefore write themselves only a line that cannot block (nothing queued,
// and the descriptor has room for it: poll(2) says writable and the line fits
// in PIPE_BUF, which a pipe then takes whole); otherwise they hand the write
// to one writer thread, which runs writes in the order they came, each as
// soon as it can. Other threads write themselves while nothing is queued, and
// queue behind the pending writes otherwise, so that one thread's lines keep
// their order.
//
// Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

namespace corvex::common {

// Marks the calling thread as one whose writes go through the writer thread.
void MarkLoopThread();

// Runs `write` (one whole line's write) now or on the writer thread, as
// described above; `fd` and `bytes` name what it writes (-1: unknown, which
// a loop thread always queues).
void QueueWrite(std::function<void()> write, int fd = -1, std::size_t bytes = 0);

// Waits until the writes queued so far have run, at most `limit`; false when
// some are still pending (a hung output).
bool FlushWrites(std::chrono::milliseconds limit);

}  // namespace corvex::common
