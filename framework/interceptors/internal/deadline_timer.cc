#include "framework/interceptors/internal/deadline_timer.h"

namespace corvex::framework::interceptors::internal {

DeadlineTimer::DeadlineTimer() : thread_([this] { Run(); }) {}

DeadlineTimer::~DeadlineTimer() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

DeadlineTimer::Ticket DeadlineTimer::Schedule(Clock::time_point at,
                                              std::function<void()> callback) {
  bool earliest;
  Ticket ticket;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ticket = Ticket(at, next_sequence_++);
    auto it = entries_.emplace(ticket, std::move(callback)).first;
    earliest = it == entries_.begin();
  }
  // Deadlines mostly arrive in order, so the thread seldom needs waking.
  if (earliest) changed_.notify_one();
  return ticket;
}

void DeadlineTimer::Cancel(const Ticket& ticket) {
  // Declared before the lock so that the callback's captures (possibly the
  // last references to a call) are released after the lock is.
  std::function<void()> dropped;
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(ticket);
  if (it == entries_.end()) return;
  dropped = std::move(it->second);
  entries_.erase(it);
}

void DeadlineTimer::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    if (entries_.empty()) {
      changed_.wait(lock);
      continue;
    }
    auto first = entries_.begin();
    // A copy: the entry may be cancelled, and its node freed, while we wait.
    const Clock::time_point due = first->first.first;
    if (due > Clock::now()) {
      changed_.wait_until(lock, due);
      continue;
    }
    std::function<void()> callback = std::move(first->second);
    entries_.erase(first);
    lock.unlock();
    callback();
    callback = nullptr;
    lock.lock();
  }
}

}  // namespace corvex::framework::interceptors::internal
