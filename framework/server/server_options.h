// What a server is made with: where it listens, what it serves besides the
// registered services, its interceptors, and the limits that bound what its
// callers may cost it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "framework/call/interceptor.h"

namespace corvex::framework {

// What one connection, and all of them together, may cost the server; what a
// caller sees past each is in docs/operations.md.
struct ConnectionLimits {
  // Twice the server's limit of live operations: gRPC clients share one
  // connection among their channels to a server, and a caller must meet the
  // operations limit (refused at once, UNKNOWN) before this one (queued by
  // its client), as grpc++ (unlimited) let it.
  uint32_t max_concurrent_streams = 20000;
  uint32_t max_header_list_bytes = 16 * 1024;
  size_t max_message_bytes = 4 * 1024 * 1024;  // a request message, as grpc++ by default
  // What the connection holds of its callers' requests, by what it
  // allocated: header metadata and messages, whole or partial, until each
  // call is answered (the streams' own state is bounded by their number).
  // Past it new streams are refused (REFUSED_STREAM) and a call that sends
  // more is answered RESOURCE_EXHAUSTED.
  size_t max_request_bytes = 16 * 1024 * 1024;
  // Answers not yet taken by a caller that reads slowly (or never), wherever
  // they wait: past this new streams are refused until they drain.
  size_t max_answer_bytes = 32 * 1024 * 1024;
  // Floods: a peer past these is sent GOAWAY ENHANCE_YOUR_CALM and dropped.
  // Resets, received or provoked (a frame that makes the server reset its
  // stream): a burst of 1,000 then 33 a second, the figures nghttp2's own
  // later releases and the major HTTP/2 servers settled on after the rapid
  // reset attacks; every call answered in full earns one back, so a busy
  // client that cancels some of its calls never runs out. Pings and SETTINGS
  // count only while the server has sent nothing since the last one, as
  // gRPC's own servers count them, so that a busy caller's flow-control
  // probes never do; WINDOW_UPDATE only beyond two for each stream opened
  // and each answer frame sent (the stream's and the connection's). Frames that carry nothing a
  // call needs (PRIORITY, empty DATA) and streams refused count against
  // `frame_burst` and `frames_per_second`.
  int reset_burst = 1000;
  int resets_per_second = 33;
  int ping_burst = 100;
  int pings_per_second = 10;
  int frame_burst = 1000;
  int frames_per_second = 100;
  int max_continuations = 32;  // CONTINUATION frames in one header block
  // What a connection's reader handles before the other tasks of its loop
  // get their turn: bytes, and calls opened (whose answers are made, and
  // counted against the caps above, only then).
  size_t read_bytes_per_turn = 64 * 1024;
  uint64_t calls_per_turn = 64;
  std::chrono::seconds idle{300};      // from the end of the last call
  std::chrono::seconds stalled{30};    // answers waiting and no byte taken
  std::chrono::seconds handshake{10};  // from accept to the caller's SETTINGS
  // A request that has not ended by its grpc-timeout is answered
  // DEADLINE_EXCEEDED; one with no grpc-timeout must end within this.
  std::chrono::seconds request_time_limit{60};

  // For the whole server.
  int max_connections = 5000;
  // What all connections together may hold, each connection's own cost
  // included; well under the pod's memory limit (deploy/kubernetes), which
  // also holds the operations' own memory.
  int64_t max_held_bytes = 192 * 1024 * 1024;
};

struct RpcServerOptions {
  std::string listen_on;  // host:port; an empty host means every interface; port 0 picks one
  bool health = true;
  bool reflection = false;  // serve grpc.reflection.v1alpha for development tools
  std::string name;         // the service name in metrics and logs
  std::vector<std::shared_ptr<Interceptor>> interceptors;  // outermost first
  bool handle_sigterm = true;                              // watch SIGTERM while serving
  // Live operations at most; 0: no limit. Each waiting one holds a task's
  // stack (a few KiB touched, two kernel mappings) and, while its call is
  // open, its stream's state (about 1 KiB besides the request and answer).
  int64_t max_operations = 10000;
  ConnectionLimits connection_limits;
};

}  // namespace corvex::framework
