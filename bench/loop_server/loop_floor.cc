// corvex_loop_floor: the captured answers served by LoopServer, each call
// carried on one task loop thread from its request's bytes to its answer.
// Set beside corvex_framework_floor (grpc++ with our framework, same answers)
// it measures what leaving gRPC's own threads would save.
//
//   corvex_loop_floor --listen 127.0.0.1:PORT [--responses FILE]
//
// Serves until SIGTERM.
#include <signal.h>

#include <cstdio>
#include <string>

#include "bench/load/responses.h"
#include "bench/loop_server/loop_server.h"

int main(int argc, char** argv) {
  std::string listen, responses;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--listen") listen = argv[i + 1];
    if (key == "--responses") responses = argv[i + 1];
  }
  if (listen.empty()) {
    std::fprintf(stderr, "usage: corvex_loop_floor --listen H:P [--responses FILE]\n");
    return 2;
  }
  // Blocked before any thread starts, so that every thread inherits the mask
  // and sigwait below is the only one to take SIGTERM.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  static corvex::bench::CannedResponses canned;
  std::string error;
  if (!responses.empty() && !canned.Load(responses, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }
  corvex::bench::LoopServer server(canned);
  if (server.Start(listen, &error) == 0) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }
  std::printf("loop floor serving at %s\n", listen.c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  server.Stop();
  return 0;
}
