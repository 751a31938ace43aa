/*
 * Blocks SIGTERM in the calling thread and starts the process's watcher for it.
 */
#include "framework/server/termination.h"

#include <pthread.h>
#include <signal.h>

#include "framework/server/internal/process/termination_watcher.h"

namespace corvex::framework {

void BlockTerminationSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  // SIG_BLOCK adds to the mask, so signals already blocked stay blocked.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void WatchTerminationSignal() { internal::TerminationWatcher::StartProcessWatcher(); }

}  // namespace corvex::framework
