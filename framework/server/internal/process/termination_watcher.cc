#include "framework/server/internal/process/termination_watcher.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <utility>

#include "framework/log/log.h"
#include "framework/server/stop_timeline.h"
#include "lib/common/write_queue.h"

namespace corvex::framework::internal {
namespace {

// How long a graceful stop may take before the process is ended anyway; the
// log line below spells it out.
constexpr int kForceStopAfterMs = static_cast<int>(stop_timeline::kForcedEnd.count());

sigset_t TerminationSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  return set;
}

// Polls fds until one is readable or timeout_ms passes (-1: no limit).
// Returns the index of the readable fd, or -1 on time-out.
int WaitReadable(pollfd* fds, nfds_t count, int timeout_ms) {
  for (;;) {
    const int n = ::poll(fds, count, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents != 0) return static_cast<int>(i);
    }
  }
}

}  // namespace

TerminationWatcher::TerminationWatcher(std::function<void()> on_signal)
    : on_signal_(std::move(on_signal)) {
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { Watch(); });
}

TerminationWatcher::~TerminationWatcher() {
  const std::uint64_t one = 1;
  if (::write(stop_fd_, &one, sizeof one) < 0) std::perror("eventfd");
  thread_.join();
  ::close(stop_fd_);
}

void TerminationWatcher::SetOnSignal(std::function<void()> on_signal) {
  bool signalled = false;
  {
    std::lock_guard lock(mu_);
    on_signal_ = on_signal;
    signalled = signalled_;
  }
  if (signalled && on_signal) on_signal();
}

namespace {

std::mutex process_watcher_mu;
std::unique_ptr<TerminationWatcher> process_watcher;  // Guarded by process_watcher_mu.

}  // namespace

void TerminationWatcher::StartProcessWatcher() {
  std::lock_guard lock(process_watcher_mu);
  if (!process_watcher) process_watcher = std::make_unique<TerminationWatcher>(nullptr);
}

std::unique_ptr<TerminationWatcher> TerminationWatcher::TakeProcessWatcher() {
  std::lock_guard lock(process_watcher_mu);
  return std::move(process_watcher);
}

void TerminationWatcher::Watch() {
  const sigset_t set = TerminationSet();
  const int signal_fd = ::signalfd(-1, &set, SFD_CLOEXEC);
  if (signal_fd < 0) {
    log::Error("cannot watch SIGTERM: signalfd failed");
    return;
  }
  pollfd fds[2] = {{stop_fd_, POLLIN, 0}, {signal_fd, POLLIN, 0}};
  const int ready = WaitReadable(fds, 2, -1);
  if (ready != 1) {
    ::close(signal_fd);
    return;
  }
  signalfd_siginfo info;
  if (::read(signal_fd, &info, sizeof info) < 0) std::perror("signalfd");
  ::close(signal_fd);

  log::Info("Got signal SIGTERM, shutting down...");
  std::function<void()> on_signal;
  {
    std::lock_guard lock(mu_);
    signalled_ = true;
    on_signal = on_signal_;
  }
  if (on_signal) on_signal();

  // A second SIGTERM now ends the process at once: this thread is the only
  // one that accepts it, with its default action.
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  if (WaitReadable(fds, 1, kForceStopAfterMs) == 0) return;
  log::Info("Still alive after 5.5s, going to force kill the process...");
  // Lines still queued would die with the process; a hung output must not
  // stop the kill, though.
  common::FlushWrites(std::chrono::milliseconds(200));
  ::signal(SIGTERM, SIG_DFL);
  ::raise(SIGTERM);
  ::_exit(1);  // not reached: SIGTERM's default action ends the process
}

}  // namespace corvex::framework::internal
