// Writes of log lines that must never stall a loop thread.
//
// Standard error may be a slow pipe (or a full one), and a loop thread that
// blocks in write(2) stops every task on it. Threads marked as loop threads
// therefore hand their writes to one writer thread, which runs them in the
// order they came, each as soon as it can; other threads write themselves
// while nothing is queued, and queue behind the pending writes otherwise, so
// that one thread's lines keep their order.
//
// Thread-safe.
#pragma once

#include <chrono>
#include <functional>

namespace corvex::common {

// Marks the calling thread as one whose writes go through the writer thread.
void MarkLoopThread();

// Runs `write` (one whole line's write) now or on the writer thread, as
// described above.
void QueueWrite(std::function<void()> write);

// Waits until the writes queued so far have run, at most `limit`; false when
// some are still pending (a hung output).
bool FlushWrites(std::chrono::milliseconds limit);

}  // namespace corvex::common
