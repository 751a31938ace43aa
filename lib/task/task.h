// Tasks: cheap threads of control that run on a small fixed set of loop
// threads and hold no thread while they wait.
//
// A task is a function with a stack of its own. It runs on one loop thread
// from start to end; when it waits (for a socket, a timer, a condition, a
// blocking call handed to other threads) it suspends, and the loop runs other
// tasks meanwhile. The waits are the functions of wait.h,
// condition_variable.h and blocking_pool.h: each says "suspends the calling
// task" in its contract, and each blocks the calling thread instead when
// called outside a task (start-up, tools, tests), so the same store code
// serves both.
//
// The loop threads, one per core, start on the first Spawn and live until
// the process ends. A task must never block its thread (a std::mutex held
// briefly is fine, never across a wait) and must not let an exception
// escape: one that does is logged on standard error and the task ends.
//
// Thread safety: every function here may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>

namespace corvex::task {

// Starts `body` as a new task and returns at once. From a loop thread the
// task starts on the same loop, after the caller suspends or ends; from any
// other thread on the next loop in turn. Throws std::bad_alloc (NoStack) when
// no stack can be had: the process holds as many as the kernel's map limit
// allows, or memory ran out; `body` then never runs.
void Spawn(std::function<void()> body);

// True when the caller runs on a task.
bool InTask();

// Lets the other ready tasks of this loop run before the caller goes on.
// Outside a task it does nothing.
void Yield();

// Loop threads of the process (0 before the first Spawn).
std::size_t LoopCount();

}  // namespace corvex::task
