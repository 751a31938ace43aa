// A fixed set of threads that run submitted tasks in submission order.
//
// The server runs every call's interceptor chain here, so that gRPC's own
// threads never wait on store I/O. The thread count bounds how many calls run
// at once; further calls wait in the queue (load shedding, not the queue,
// protects the server from overload).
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
  explicit WorkerPool(std::size_t threads);
  ~WorkerPool();

  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues task; false (task dropped) once the pool is stopping. A task must
  // not let an exception escape: it would end the process.
  bool Submit(std::function<void()> task);

  // Runs what is queued, then joins the threads. Idempotent.
  void Stop();

  // max(32, 4 x hardware threads): calls mostly wait on stores, not on CPU.
  static std::size_t DefaultSize();

 private:
  void Work();

  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;  // Guarded by mu_.
  bool stopping_ = false;                    // Guarded by mu_.
  std::vector<std::thread> threads_;
  std::once_flag joined_;
};

}  // namespace corvex::framework
