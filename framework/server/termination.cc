#include "framework/server/termination.h"

#include <pthread.h>
#include <signal.h>

namespace corvex::framework {

void BlockTerminationSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace corvex::framework
