// Waits for SIGTERM on a thread of its own and enforces the stop deadline.
//
// On the first SIGTERM it logs "Got signal SIGTERM, shutting down...", calls
// on_signal (which must start the graceful stop and return; it may be set
// later, even after the signal, with SetOnSignal, as a watcher started during
// start-up needs), and from then on lets a further SIGTERM end the process at
// once. If the watcher is still
// running 5.5 s after the signal, it logs "Still alive after 5.5s, going to force
// kill the process..." and ends the process with SIGTERM.
//
// Destroying the watcher (the graceful stop completed) stops both the
// watching and the deadline. Requires SIGTERM blocked in all threads (see
// termination.h); one watcher per process.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace corvex::framework::internal {

class TerminationWatcher {
 public:
  explicit TerminationWatcher(std::function<void()> on_signal);
  ~TerminationWatcher();

  // Replaces on_signal; runs it at once when the signal has come already.
  void SetOnSignal(std::function<void()> on_signal);

  // Starts the process's watcher (once), without on_signal yet.
  static void StartProcessWatcher();
  // The watcher that WatchTerminationSignal (termination.h) started, handed
  // over to its one taker; null when none was started.
  static std::unique_ptr<TerminationWatcher> TakeProcessWatcher();

  TerminationWatcher(const TerminationWatcher&) = delete;
  TerminationWatcher& operator=(const TerminationWatcher&) = delete;

 private:
  void Watch();

  std::mutex mu_;
  std::function<void()> on_signal_;  // Guarded by mu_.
  bool signalled_ = false;           // Guarded by mu_.
  int stop_fd_ = -1;                 // eventfd written by the destructor
  std::thread thread_;
};

}  // namespace corvex::framework::internal
