#include "framework/server/memory_release.h"

#include <malloc.h>

namespace corvex::framework {

MemoryRelease::MemoryRelease(std::chrono::milliseconds period, std::size_t threshold)
    : period_(period), threshold_(threshold), thread_([this] { Run(); }) {}

MemoryRelease::~MemoryRelease() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  stop_.notify_all();
  thread_.join();
}

bool MemoryRelease::TrimIfWorthIt(std::size_t threshold) {
  // fordblks: bytes in free chunks of every arena, the part a trim can return.
  if (mallinfo2().fordblks <= threshold) return false;
  malloc_trim(0);
  return true;
}

void MemoryRelease::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stop_.wait_for(lock, period_, [this] { return stopping_; })) {
    lock.unlock();
    TrimIfWorthIt(threshold_);
    lock.lock();
  }
}

}  // namespace corvex::framework
