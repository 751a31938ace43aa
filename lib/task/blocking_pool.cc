#include "lib/task/blocking_pool.h"

#include <system_error>
#include <thread>

#include "lib/task/internal/waiter_list.h"
#include "lib/task/task.h"

namespace corvex::task {

struct BlockingPool::Job {
  const std::function<void()>* fn;
  std::exception_ptr error;
  internal::Parker parker;
};

BlockingPool::BlockingPool(std::size_t max_threads, ThreadStarter start_thread)
    : max_threads_(max_threads > 0 ? max_threads : 1), start_thread_(std::move(start_thread)) {}

BlockingPool::~BlockingPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lock(mu_);
  return workers_.size();
}

void BlockingPool::RunErased(const std::function<void()>& fn) {
  if (!InTask()) {
    fn();
    return;
  }
  Job job{&fn, nullptr, {}};
  {
    std::lock_guard lock(mu_);
    // The thread comes first: a job queued for a thread that then failed to
    // start would never run, and its task would stay parked for good. When
    // the start fails, busy threads of the pool will still come to the job;
    // with none at all the caller gets the error.
    if (idle_ <= jobs_.size() && workers_.size() < max_threads_) {
      // Room first: a started thread dropped by a failed push_back would end
      // the process.
      workers_.reserve(workers_.size() + 1);
      try {
        workers_.push_back(StartThread());
      } catch (const std::system_error&) {
        if (workers_.empty()) throw;
      }
    }
    jobs_.push_back(&job);
    ready_.notify_one();
  }
  job.parker.Park();
  if (job.error) std::rethrow_exception(job.error);
}

std::thread BlockingPool::StartThread() {
  if (start_thread_) return start_thread_([this] { Work(); });
  return std::thread([this] { Work(); });
}

void BlockingPool::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (jobs_.empty()) return;  // stopping
    Job* job = jobs_.front();
    jobs_.pop_front();
    lock.unlock();
    try {
      (*job->fn)();
    } catch (...) {
      job->error = std::current_exception();
    }
    job->parker.Unpark();
    lock.lock();
  }
}

}  // namespace corvex::task
