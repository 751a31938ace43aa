// Threads for calls that can only block (a client library without a
// non-blocking interface), so that tasks waiting on them hold no loop thread.
//
// Run hands the function to one of at most `max_threads` threads (started
// when first needed, kept afterwards) and suspends the calling task until it
// has returned; outside a task it calls the function directly. More calls
// than threads wait in order. An exception thrown by the function is thrown
// again in the caller. A call that finds no thread of the pool and cannot
// start one (the process is out of threads) throws std::system_error in the
// caller instead of waiting for a thread that will never come.
//
// Thread-safe. Destroying the pool joins its threads; no call may be under
// way then.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace corvex::task {

class BlockingPool {
 public:
  // Starts a thread running `body`; may throw, as std::thread's constructor
  // does. Tests replace it to see what a refused thread does to callers.
  using ThreadStarter = std::function<std::thread(std::function<void()> body)>;

  explicit BlockingPool(std::size_t max_threads, ThreadStarter start_thread = nullptr);
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  ~BlockingPool();

  // Suspends the calling task until fn has run on a thread of the pool.
  template <class F>
  std::invoke_result_t<F&> Run(F&& fn) {
    using Result = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<Result>) {
      RunErased([&fn] { fn(); });
    } else {
      std::optional<Result> result;
      RunErased([&fn, &result] { result.emplace(fn()); });
      return std::move(*result);
    }
  }

  std::size_t threads() const;

 private:
  struct Job;
  void RunErased(const std::function<void()>& fn);
  std::thread StartThread();
  void Work();

  const std::size_t max_threads_;
  const ThreadStarter start_thread_;
  mutable std::mutex mu_;
  std::condition_variable ready_;
  std::deque<Job*> jobs_;             // Guarded by mu_.
  std::vector<std::thread> workers_;  // Guarded by mu_.
  std::size_t idle_ = 0;              // Guarded by mu_.
  bool stopping_ = false;             // Guarded by mu_.
};

}  // namespace corvex::task
