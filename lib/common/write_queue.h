// Writes of log lines that never stall a loop thread.
//
// Standard error may be a slow pipe (or a full one nobody reads), and a loop
// thread that blocks in write(2) stops every task on it. So a loop thread
// never makes a write that can block: it writes a line itself only when the
// output is idle (nothing queued, nobody writing) and the write cannot wait,
// a non-blocking write on a descriptor of its own for the same pipe or
// terminal (send with MSG_DONTWAIT on a socket; a regular file never waits
// for a reader). Whatever does not go out at once is queued, whole or its
// rest, to one writer thread, which makes the writes that may block one at a
// time in the order they came. Other threads write themselves, blocking, when
// the output is idle, and queue behind the pending writes otherwise. Either
// way one thread's lines keep their order, only one write that can block is
// under way at a time, and no lock is held across such a write.
//
// The queue is bounded: against an output nobody reads, lines beyond the
// bound are dropped, and once the queue has drained the writer says how many
// in a line of its own on standard error: "log: N lines dropped, output
// blocked".
//
// Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace corvex::common {

// Marks the calling thread as one whose writes must never block.
void MarkLoopThread();

// Writes `line` (one whole line, newline included) to the descriptor `fd`
// (standard output or error), now or through the writer thread.
void WriteLine(int fd, std::string line);

// Runs `write`, one whole line's write of `bytes` bytes to a log file, now or
// on the writer thread; a loop thread always queues it.
void QueueWrite(std::function<void()> write, std::size_t bytes);

// Waits until the writes queued so far have run, at most `limit`; false when
// some are still pending (a hung output).
bool FlushWrites(std::chrono::milliseconds limit);

// Bytes the queue holds at most before it drops lines (4 MiB by default);
// for tests that fill it. Returns the limit it replaces, to put back.
std::size_t SetWriteQueueLimit(std::size_t bytes);

}  // namespace corvex::common
