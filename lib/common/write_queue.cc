#include "lib/common/write_queue.h"

#include <limits.h>
#include <poll.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

namespace corvex::common {
namespace {

thread_local bool t_loop_thread = false;

bool WriteCannotBlock(int fd, std::size_t bytes) {
  if (fd < 0 || bytes > PIPE_BUF) return false;
  pollfd room{fd, POLLOUT, 0};
  return ::poll(&room, 1, 0) == 1 && (room.revents & POLLOUT) != 0;
}

class Writer {
 public:
  static Writer& Get() {
    // Never destroyed: lines come until the process ends.
    static Writer* const writer = new Writer();
    return *writer;
  }

  void Queue(std::function<void()> write, int fd, std::size_t bytes) {
    const bool may_write_here = !t_loop_thread || WriteCannotBlock(fd, bytes);
    {
      std::unique_lock lock(mu_);
      if (queued_ > done_ || !may_write_here) {
        pending_.push_back(std::move(write));
        ++queued_;
        if (!started_) {
          started_ = true;
          std::thread([this] { Run(); }).detach();
        }
        work_.notify_one();
        return;
      }
    }
    write();
  }

  bool Flush(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    const uint64_t target = queued_;
    return drained_.wait_for(lock, limit, [&] { return done_ >= target; });
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      work_.wait(lock, [this] { return !pending_.empty(); });
      std::deque<std::function<void()>> batch;
      batch.swap(pending_);
      lock.unlock();
      for (auto& write : batch) {
        write();
        lock.lock();
        ++done_;
        drained_.notify_all();
        lock.unlock();
      }
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable drained_;
  std::deque<std::function<void()>> pending_;  // Guarded by mu_.
  uint64_t queued_ = 0;                        // Guarded by mu_.
  uint64_t done_ = 0;                          // Guarded by mu_.
  bool started_ = false;                       // Guarded by mu_.
};

}  // namespace

void MarkLoopThread() { t_loop_thread = true; }

void QueueWrite(std::function<void()> write, int fd, std::size_t bytes) {
  Writer::Get().Queue(std::move(write), fd, bytes);
}

bool FlushWrites(std::chrono::milliseconds limit) { return Writer::Get().Flush(limit); }

}  // namespace corvex::common
