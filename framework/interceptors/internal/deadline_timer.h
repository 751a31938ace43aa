// One thread that runs callbacks at their deadlines, for the time-out.
//
// A call that ends in time cancels its entry, so the timer holds one entry
// per call in flight and the thread wakes only for deadlines that pass.
// Callbacks run on the timer's thread, one after another, and must not block.
//
// Thread safety: Schedule and Cancel may be called from any thread, also from
// a callback. The destructor drops the entries still waiting and joins the
// thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace corvex::framework::interceptors::internal {

class DeadlineTimer {
 public:
  using Clock = std::chrono::system_clock;
  // Names an entry: its deadline and a sequence number.
  using Ticket = std::pair<Clock::time_point, uint64_t>;

  DeadlineTimer();
  ~DeadlineTimer();

  DeadlineTimer(const DeadlineTimer&) = delete;
  DeadlineTimer& operator=(const DeadlineTimer&) = delete;

  Ticket Schedule(Clock::time_point at, std::function<void()> callback);
  // Drops the entry unless it has run or is running.
  void Cancel(const Ticket& ticket);

 private:
  void Run();

  std::mutex mu_;
  std::condition_variable changed_;
  std::map<Ticket, std::function<void()>> entries_;  // Guarded by mu_.
  uint64_t next_sequence_ = 0;                       // Guarded by mu_.
  bool stopping_ = false;                            // Guarded by mu_.
  std::thread thread_;
};

}  // namespace corvex::framework::interceptors::internal
