// A unary gRPC server that carries each call on the task loops: the
// connection's task reads the request's bytes, decodes the call, answers it
// from the captured responses (bench/load/responses.h) and writes the answer,
// all on one loop thread, with no hand-off to other threads. HTTP/2 is
// nghttp2's, driven by our reads and writes; gRPC's framing is ours.
//
// It serves the four Corvex methods as the framework floor does, so that the
// two may be measured side by side: what a call costs when nothing crosses
// threads. An unknown path gets UNIMPLEMENTED, a content type other than
// gRPC's the HTTP status 415.
//
// One thread accepts (blocking accept(2)): spawning from a thread outside
// the loops hands each connection to the next loop in turn, which spreads
// connections over the cores. A connection belongs to its loop until it ends.
//
// Thread safety: Start and Stop from one thread; the responses must outlive
// every connection (the server does not wait for connections to end).
#pragma once

#include <string>
#include <thread>

#include "bench/load/responses.h"

namespace corvex::bench {

class LoopServer {
 public:
  explicit LoopServer(const CannedResponses& canned) : canned_(canned) {}
  ~LoopServer() { Stop(); }
  LoopServer(const LoopServer&) = delete;
  LoopServer& operator=(const LoopServer&) = delete;

  // Listens on host:port (port 0: any free one) and starts accepting. Returns
  // the port listened on, or 0 with the reason in *error.
  int Start(const std::string& host_port, std::string* error);

  // Accepts no more connections; those already open run on.
  void Stop();

 private:
  void Accept();

  const CannedResponses& canned_;
  int listen_fd_ = -1;
  std::thread acceptor_;
};

// Serves one accepted, non-blocking socket on the calling task until the
// caller goes away; closes fd.
void ServeConnection(int fd, const CannedResponses& canned);

}  // namespace corvex::bench
