// The fuzzers' way onto a task: the service decodes requests, order filters
// and statements on tasks, whose stacks are a fraction of a thread's, so a
// fuzzer must run its input there too, or it never meets a walk that is too
// deep for that stack.
#pragma once

#include <chrono>
#include <functional>

#include "lib/task/group.h"

namespace corvex::fuzz {

// Runs `body` on a task and blocks libFuzzer's thread until it ended. A crash
// or sanitizer report on the task's loop thread ends the run as one on the
// fuzzer's own thread would.
inline void RunOnTask(const std::function<void()>& body) {
  task::Group group;
  group.Spawn(body);
  group.WaitIdle(std::chrono::steady_clock::time_point::max());
}

}  // namespace corvex::fuzz
