// A fixed set of threads that run submitted tasks in submission order.
//
// The chain runs every call's operation here, so that gRPC's own threads
// never wait on store I/O. The thread count bounds how many operations run at
// once; further ones wait in a bounded queue. Load shedding, not the queue,
// protects the server from overload; the bound only keeps memory in check
// while a hung store holds every thread.
//
// Thread safety: Submit and Stop may be called from any thread. Stop lets the
// queued tasks run to their end, then joins the threads; Submit after Stop
// refuses the task. The destructor stops the pool.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace corvex::framework {

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t threads, std::size_t queue_capacity = 4096);
  ~WorkerPool();

  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues task; false (task dropped) once the pool is stopping or while the
  // queue is full. A task must not let an exception escape: it would end the
  // process.
  bool Submit(std::function<void()> task);
  bool stopping() const;

  // Runs what is queued, then joins the threads. Idempotent.
  void Stop();

  // max(64, 8 x hardware threads): operations mostly wait on stores, not on
  // CPU.
  static std::size_t DefaultSize();

 private:
  void Work();

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;  // Guarded by mu_.
  bool stopping_ = false;                    // Guarded by mu_.
  std::vector<std::thread> threads_;
  std::once_flag joined_;
};

}  // namespace corvex::framework
