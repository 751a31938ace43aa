// Test helpers: Calls with a chosen method, deadline and metadata, and a
// gate that holds an operation until the test lets it go.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "framework/call/call.h"
#include "framework/call/testing/make_call.h"
#include "lib/task/condition_variable.h"

namespace corvex::framework::interceptors::testing {

// `handler` must outlive the call; the method is one the interceptors'
// tests configure rules for unless they name another.
inline std::shared_ptr<Call> MakeCall(
    const MethodHandler& handler, std::string method = "/Corvex/AddUsePerson",
    Call::Clock::time_point deadline = Call::Clock::time_point::max(),
    Call::Metadata metadata = {}) {
  return framework::testing::MakeCall(handler, method, deadline, std::move(metadata));
}

// Opens once; waiters pass from then on. Wait suspends an operation's task
// (holding no loop thread); WaitBounded is for the test's own thread.
class Gate {
 public:
  // Notifies under the lock: a waiter may destroy the gate once it wakes.
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
    task_cv_.NotifyAll();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    task_cv_.Wait(lock, [&] { return open_; });
  }
  // A generous bound so that a broken interceptor fails the test instead of
  // hanging it; never a measure of speed.
  bool WaitBounded() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  task::ConditionVariable task_cv_;
  bool open_ = false;
};

}  // namespace corvex::framework::interceptors::testing
