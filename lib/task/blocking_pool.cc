#include "lib/task/blocking_pool.h"

#include <thread>

#include "lib/task/internal/waiter_list.h"
#include "lib/task/task.h"

namespace corvex::task {

struct BlockingPool::Job {
  const std::function<void()>* fn;
  std::exception_ptr error;
  internal::Parker parker;
};

BlockingPool::BlockingPool(std::size_t max_threads)
    : max_threads_(max_threads > 0 ? max_threads : 1) {}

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
    jobs_.push_back(&job);
    if (idle_ == 0 && workers_.size() < max_threads_) {
      workers_.emplace_back([this] { Work(); });
    } else {
      ready_.notify_one();
    }
  }
  job.parker.Park();
  if (job.error) std::rethrow_exception(job.error);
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
