#include "lib/task/internal/scheduler.h"

#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>

#include "lib/common/line_logger.h"
#include "lib/common/write_queue.h"
#include "lib/task/group.h"
#include "lib/task/internal/stack_pool.h"
#include "lib/task/task.h"

// GCC says which sanitizer is on through macros, Clang through __has_feature.
#if !defined(__has_feature)
#define __has_feature(x) 0
#endif
#if defined(__SANITIZE_ADDRESS__) || __has_feature(address_sanitizer)
#include <sanitizer/common_interface_defs.h>
#define CORVEX_TASK_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__) || __has_feature(thread_sanitizer)
#include <sanitizer/tsan_interface.h>
#define CORVEX_TASK_TSAN 1
#endif

namespace corvex::task::internal {
namespace {

thread_local Loop* t_loop = nullptr;
thread_local Task* t_task = nullptr;

// Marks the eventfd among the epoll events; every other event carries a Wakeup.
char wake_marker;

// The stack switches are the one place the sanitizers must be told about,
// exactly around the jump: ThreadSanitizer keeps a shadow call stack per
// fiber, and instrumented code between its annotation and the jump (as in
// Boost.Context's fiber class, which returns through instrumented frames)
// corrupts it. The switches below therefore use Boost.Context's fcontext
// jump directly from functions that are not instrumented.
#define CORVEX_TASK_SWITCH __attribute__((noinline, no_sanitize_thread))

uint32_t EpollEvents(short events) {
  uint32_t out = EPOLLONESHOT;
  if (events & POLLIN) out |= EPOLLIN | EPOLLRDHUP;
  if (events & POLLOUT) out |= EPOLLOUT;
  return out;
}

short PollEvents(uint32_t events) {
  short out = 0;
  if (events & EPOLLIN) out |= POLLIN;
  if (events & EPOLLOUT) out |= POLLOUT;
  if (events & EPOLLERR) out |= POLLERR;
  if (events & (EPOLLHUP | EPOLLRDHUP)) out |= POLLHUP;
  return out;
}

void RunBody(Task* task) {
  try {
    task->body();
  } catch (const std::exception& error) {
    common::LogLine(std::string("task ended by an exception: ") + error.what());
  } catch (...) {
    common::LogLine("task ended by an exception");
  }
  task->body = nullptr;  // its captures go while the task still runs
}

}  // namespace

// What a suspended task waits for: the first of its socket or its timer to
// come marks it done and makes the task ready.
struct Wakeup {
  Task* task = nullptr;
  short revents = 0;
  bool done = false;
};

Task::~Task() {
  for (std::size_t i = 0; i < kMaxTaskLocals; ++i) {
    if (locals[i] != nullptr && local_deleters[i] != nullptr) local_deleters[i](locals[i]);
  }
}

namespace {

void UnparkTask(Task* task) {
  if (task->state.exchange(Task::kNotified, std::memory_order_acq_rel) == Task::kParked) {
    task->loop->Post(task);
  }
}

}  // namespace

Loop::Loop()
    : epoll_fd_(::epoll_create1(EPOLL_CLOEXEC)),
      wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (epoll_fd_ < 0 || wake_fd_ < 0) {
    std::perror("task loop");
    std::abort();
  }
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = &wake_marker;
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &event);
}

Loop::~Loop() {
  ::close(wake_fd_);
  ::close(epoll_fd_);
}

Loop* Loop::Current() { return t_loop; }
Task* Loop::CurrentTask() { return t_task; }

void Loop::Post(Task* task) {
  if (t_loop == this) {
    ready_.push_back(task);
    return;
  }
  {
    std::lock_guard lock(inbox_mu_);
    inbox_.push_back(task);
    inbox_nonempty_.store(true, std::memory_order_seq_cst);
  }
  if (sleeping_.load(std::memory_order_seq_cst) && !wake_sent_.exchange(true)) SignalWakeFd();
}

void Loop::SignalWakeFd() {
  const uint64_t one = 1;
  while (::write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void Loop::TakeInbox() {
  if (!inbox_nonempty_.load(std::memory_order_seq_cst)) return;
  std::lock_guard lock(inbox_mu_);
  ready_.insert(ready_.end(), inbox_.begin(), inbox_.end());
  inbox_.clear();
  inbox_nonempty_.store(false, std::memory_order_relaxed);
}

void Loop::Run() {
  t_loop = this;
  common::MarkLoopThread();
#if defined(CORVEX_TASK_TSAN)
  tsan_thread_fiber_ = __tsan_get_current_fiber();
#endif
  for (;;) {
    TakeInbox();
    // Tasks made ready while this batch runs wait for the next one, after
    // the sockets have been looked at again: a busy loop still serves I/O.
    running_batch_.swap(ready_);
    for (Task* task : running_batch_) Resume(task);
    running_batch_.clear();
    FireTimers();
    WaitForEvents();
  }
}

void Loop::Resume(Task* task) {
  if (task->context == nullptr) {
    task->next_started = started_;
    if (started_ != nullptr) started_->previous_started = task;
    started_ = task;
    task->context = boost::context::detail::make_fcontext(
        task->stack_top, StackPool::Get().stack_size(), &TaskEntry);
#if defined(CORVEX_TASK_TSAN)
    task->tsan_fiber = __tsan_create_fiber(0);
#endif
  }
  current_ = task;
  t_task = task;
  SwitchIntoTask(task);
  current_ = nullptr;
  t_task = nullptr;
  AfterSwitch(task);
}

CORVEX_TASK_SWITCH void Loop::SwitchIntoTask(Task* task) {
#if defined(CORVEX_TASK_ASAN)
  void* fake_stack = nullptr;
  const std::size_t stack_size = StackPool::Get().stack_size();
  __sanitizer_start_switch_fiber(&fake_stack, static_cast<char*>(task->stack_top) - stack_size,
                                 stack_size);
#endif
#if defined(CORVEX_TASK_TSAN)
  __tsan_switch_to_fiber(task->tsan_fiber, 0);
#endif
  const boost::context::detail::transfer_t back =
      boost::context::detail::jump_fcontext(task->context, task);
  task->context = back.fctx;
#if defined(CORVEX_TASK_ASAN)
  __sanitizer_finish_switch_fiber(fake_stack, nullptr, nullptr);
#endif
}

CORVEX_TASK_SWITCH void Loop::SwitchOutOfTask(Task* task, bool ending) {
  [[maybe_unused]] Loop* loop = task->loop;
#if defined(CORVEX_TASK_ASAN)
  // Null when ending: the stack's fake frames can go.
  __sanitizer_start_switch_fiber(ending ? nullptr : &task->asan_fake_stack,
                                 loop->thread_stack_bottom_, loop->thread_stack_size_);
#else
  (void)ending;
#endif
#if defined(CORVEX_TASK_TSAN)
  __tsan_switch_to_fiber(loop->tsan_thread_fiber_, 0);
#endif
  const boost::context::detail::transfer_t in =
      boost::context::detail::jump_fcontext(task->loop_context, nullptr);
  task->loop_context = in.fctx;
#if defined(CORVEX_TASK_ASAN)
  __sanitizer_finish_switch_fiber(task->asan_fake_stack, &loop->thread_stack_bottom_,
                                  &loop->thread_stack_size_);
#endif
}

CORVEX_TASK_SWITCH void Loop::TaskEntry(boost::context::detail::transfer_t from_loop) {
  Task* task = static_cast<Task*>(from_loop.data);
  task->loop_context = from_loop.fctx;
#if defined(CORVEX_TASK_ASAN)
  __sanitizer_finish_switch_fiber(nullptr, &task->loop->thread_stack_bottom_,
                                  &task->loop->thread_stack_size_);
#endif
  RunBody(task);
  task->why = Task::Switch::kEnd;
  SwitchOutOfTask(task, /*ending=*/true);
  __builtin_unreachable();  // the loop frees this stack and never comes back
}

void Loop::AfterSwitch(Task* task) {
  switch (task->why) {
    case Task::Switch::kEnd: {
#if defined(CORVEX_TASK_TSAN)
      __tsan_destroy_fiber(task->tsan_fiber);
#endif
      StackPool::Get().Give(task->stack_top);
      std::function<void()> on_end = std::move(task->on_end);
      if (task->previous_started != nullptr) {
        task->previous_started->next_started = task->next_started;
      } else {
        started_ = task->next_started;
      }
      if (task->next_started != nullptr)
        task->next_started->previous_started = task->previous_started;
      delete task;
      if (on_end) on_end();
      return;
    }
    case Task::Switch::kYield:
      ready_.push_back(task);
      return;
    case Task::Switch::kPark:
      if (task->state.exchange(Task::kParked, std::memory_order_acq_rel) == Task::kNotified) {
        ready_.push_back(task);
      }
      return;
  }
}

void Loop::Suspend(Task::Switch why) {
  Task* task = current_;
  task->why = why;
  SwitchOutOfTask(task, /*ending=*/false);
  // Resumed: the one wake of this park has come and gone.
  if (why == Task::Switch::kPark) task->state.store(Task::kRunning, std::memory_order_relaxed);
}

int Loop::PollTimeoutMs() {
  if (!ready_.empty()) return 0;
  if (timers_.empty()) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(timers_.begin()->first -
                                                                 std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<int>(std::min<int64_t>(left.count(), 60'000));
}

void Loop::FireTimers() {
  const auto now = std::chrono::steady_clock::now();
  while (!timers_.empty() && timers_.begin()->first <= now) {
    Wakeup* wake = timers_.begin()->second;
    timers_.erase(timers_.begin());
    if (wake->done) continue;
    wake->done = true;
    wake->revents = 0;
    UnparkTask(wake->task);
  }
}

void Loop::WaitForEvents() {
  int timeout = PollTimeoutMs();
  if (timeout != 0) {
    sleeping_.store(true, std::memory_order_seq_cst);
    if (inbox_nonempty_.load(std::memory_order_seq_cst)) timeout = 0;
  }
  epoll_event events[128];
  const int n = ::epoll_wait(epoll_fd_, events, 128, timeout);
  sleeping_.store(false, std::memory_order_relaxed);
  for (int i = 0; i < n; ++i) {
    if (events[i].data.ptr == &wake_marker) {
      uint64_t count = 0;
      while (::read(wake_fd_, &count, sizeof count) < 0 && errno == EINTR) {
      }
      wake_sent_.store(false, std::memory_order_seq_cst);
      continue;
    }
    auto* wake = static_cast<Wakeup*>(events[i].data.ptr);
    if (wake->done) continue;
    wake->done = true;
    wake->revents = PollEvents(events[i].events);
    UnparkTask(wake->task);
  }
}

short Loop::WaitFd(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  Wakeup wake;
  wake.task = current_;
  epoll_event event{};
  event.events = EpollEvents(events);
  event.data.ptr = &wake;
  // A descriptor stays registered (disarmed) after its one-shot fired, so
  // re-arming it is one call; a new or moved one needs adding first.
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &event) != 0 &&
      (errno != ENOENT || ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event) != 0)) {
    return POLLERR;
  }
  TimerList::iterator timer = timers_.end();
  if (deadline != std::chrono::steady_clock::time_point::max()) {
    timer = timers_.emplace(deadline, &wake);
  }
  Suspend(Task::Switch::kPark);
  if (wake.revents != 0) {
    if (timer != timers_.end()) timers_.erase(timer);
  } else {
    // The timer fired (and is gone); the armed registration must not
    // report to this frame later.
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
  }
  return wake.revents;
}

void Loop::SleepUntil(std::chrono::steady_clock::time_point when) {
  Wakeup wake;
  wake.task = current_;
  timers_.emplace(when, &wake);
  Suspend(Task::Switch::kPark);
}

Loops& Loops::Get() {
  static Loops* const loops = new Loops();
  return *loops;
}

Loops::Loops() {
  const std::size_t count = std::max(1u, std::thread::hardware_concurrency());
  for (std::size_t i = 0; i < count; ++i) {
    auto* loop = new Loop();
    loops_.push_back(loop);
    std::thread thread([loop] { loop->Run(); });
    pthread_setname_np(thread.native_handle(), "corvex-loop");
    thread.detach();
  }
}

Loop& Loops::Pick() {
  if (Loop* current = Loop::Current()) return *current;
  return *loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()];
}

void SpawnTask(std::function<void()> body, std::function<void()> on_end) {
  // The stack is taken here, not when the loop first runs the task: a stack
  // that cannot be had must fail the caller, which can still refuse its
  // work, rather than the loop.
  void* stack_top = StackPool::Get().Take();
  Loop& loop = Loops::Get().Pick();
  Task* task = nullptr;
  try {
    task = new Task(std::move(body), std::move(on_end), &loop);
  } catch (...) {
    StackPool::Get().Give(stack_top);
    throw;
  }
  task->stack_top = stack_top;
  loop.Post(task);
}

std::size_t NewLocalSlot() {
  static std::atomic<std::size_t> next{0};
  const std::size_t slot = next.fetch_add(1);
  if (slot >= kMaxTaskLocals) {
    std::fputs("too many task-local values\n", stderr);
    std::abort();
  }
  return slot;
}

void** CurrentLocalSlot(std::size_t slot, void (*deleter)(void*)) {
  Task* task = t_task;
  if (task == nullptr) return nullptr;
  task->local_deleters[slot] = deleter;
  return &task->locals[slot];
}

}  // namespace corvex::task::internal
