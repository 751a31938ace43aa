// The machinery under task.h: tasks with stacks of their own, the loops
// that run them and wait for their sockets and timers.
//
// Each loop is one thread around epoll: a queue of ready tasks (its own
// thread only), an inbox that other threads post to (under a mutex, with an
// eventfd to wake the loop only when it sleeps), one-shot socket
// registrations and a timer list. A task belongs to one loop for its whole
// life, so everything of a task runs on one thread.
#pragma once

#include <atomic>
#include <boost/context/detail/fcontext.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "lib/task/task_local.h"

namespace corvex::task::internal {

class Loop;

class Task {
 public:
  Task(std::function<void()> body, std::function<void()> on_end, Loop* loop)
      : body(std::move(body)), on_end(std::move(on_end)), loop(loop) {}
  ~Task();

  std::function<void()> body;
  std::function<void()> on_end;  // after the body, even if it threw
  Loop* const loop;

  // Parking, see Parker: kRunning -> (Unpark first) kNotified, or
  // (scheduler first) kParked; whoever comes second makes it ready.
  enum State : int { kRunning, kParked, kNotified };
  std::atomic<int> state{kRunning};

  // Why the task last gave its loop back.
  enum class Switch { kYield, kPark, kEnd } why = Switch::kYield;

  // Saved contexts (Boost.Context's fcontext): the task's own while it is
  // suspended (null before it first runs), the loop's while the task runs.
  boost::context::detail::fcontext_t context = nullptr;
  boost::context::detail::fcontext_t loop_context = nullptr;
  void* stack_top = nullptr;  // from the stack pool, taken when the task is spawned
  void* asan_fake_stack = nullptr;
  void* tsan_fiber = nullptr;

  // The loop's list of its started tasks: keeps every suspended task
  // reachable from a root, for the leak checker as much as for debugging.
  Task* previous_started = nullptr;
  Task* next_started = nullptr;

  void* locals[kMaxTaskLocals] = {};
  void (*local_deleters[kMaxTaskLocals])(void*) = {};
};

// What a suspended task waits for (scheduler.cc).
struct Wakeup;

class Loop {
 public:
  Loop();
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // The loop whose thread is calling, or null.
  static Loop* Current();
  // The task running on this thread, or null.
  static Task* CurrentTask();

  void Run();  // the thread's body; never returns

  // Makes a task ready: from the loop's own thread straight into the ready
  // queue, from others through the inbox.
  void Post(Task* task);

  // For the running task, on its loop's thread.
  void Suspend(Task::Switch why);
  short WaitFd(int fd, short events, std::chrono::steady_clock::time_point deadline);
  void SleepUntil(std::chrono::steady_clock::time_point when);

 private:
  using TimerList = std::multimap<std::chrono::steady_clock::time_point, Wakeup*>;

  void Resume(Task* task);
  void AfterSwitch(Task* task);
  void SwitchIntoTask(Task* task);
  static void SwitchOutOfTask(Task* task, bool ending);
  static void TaskEntry(boost::context::detail::transfer_t from_loop);
  void TakeInbox();
  int PollTimeoutMs();
  void FireTimers();
  void WaitForEvents();
  void SignalWakeFd();

  const int epoll_fd_;
  const int wake_fd_;

  std::mutex inbox_mu_;
  std::vector<Task*> inbox_;  // Guarded by inbox_mu_.
  std::atomic<bool> inbox_nonempty_{false};
  std::atomic<bool> sleeping_{false};
  std::atomic<bool> wake_sent_{false};

  // This loop's thread only.
  std::vector<Task*> ready_;
  std::vector<Task*> running_batch_;
  TimerList timers_;
  Task* current_ = nullptr;
  Task* started_ = nullptr;  // head of the started tasks' list
  const void* thread_stack_bottom_ = nullptr;
  std::size_t thread_stack_size_ = 0;
  void* tsan_thread_fiber_ = nullptr;
};

// The process's loops, started on first use and never stopped.
class Loops {
 public:
  static Loops& Get();
  // The calling thread's loop when it has one, else the next in turn.
  Loop& Pick();
  std::size_t size() const { return loops_.size(); }

 private:
  Loops();
  std::vector<Loop*> loops_;
  std::atomic<std::size_t> next_{0};
};

void SpawnTask(std::function<void()> body, std::function<void()> on_end);

}  // namespace corvex::task::internal
