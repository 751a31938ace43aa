// One accepted socket served on the task loops, and the set of connections
// the server keeps so that its stop can reach them.
//
// A connection runs two tasks on one loop: the reader takes the caller's
// bytes into the HTTP/2 session (where calls are opened and their chains
// started), the writer puts on the wire what the session and the calls'
// answers produce. Neither ever blocks the loop; a call's operation started
// from the reader runs on the same loop.
//
// Thread safety: ServeConnection runs on a task; ConnectionSet is
// thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "framework/server/internal/grpc/call_stream.h"
#include "framework/server/internal/grpc/routes.h"
#include "framework/server/internal/http2/h2_session.h"
#include "framework/server/internal/http2/memory_budget.h"

namespace corvex::framework::internal {

class ConnectionSet {
 public:
  // Sends every connection, and every one that joins later, the graceful
  // stop: GOAWAY, no new calls, those begun run to their end.
  void StopAll();
  // Ends every connection that has no call in progress now.
  void CloseIdle();
  // Ends every connection now (their unsent bytes are lost).
  void CloseAll();
  size_t size();
  // True when no connection is left before the deadline.
  bool WaitAllClosed(std::chrono::steady_clock::time_point deadline);

 private:
  friend class ConnectionMembership;
  struct Member {
    std::shared_ptr<Mailbox> mailbox;
    int fd;
  };
  // The connection's id; none when `max_connections` (0: no limit) are in
  // the set already.
  std::optional<uint64_t> Join(std::shared_ptr<Mailbox> mailbox, int fd, int max_connections);
  void Leave(uint64_t id);

  std::mutex mu_;
  std::condition_variable empty_;
  std::map<uint64_t, Member> members_;  // Guarded by mu_.
  uint64_t next_id_ = 0;                // Guarded by mu_.
  bool stopping_ = false;               // Guarded by mu_.
  uint64_t refused_ = 0;                // Guarded by mu_; since the last log line.
  std::chrono::steady_clock::time_point last_refusal_logged_;  // Guarded by mu_.
};

// Takes over the accepted, non-blocking socket fd: the connection joins
// `connections` at once, so that a stop that begins before it is first served
// still reaches it, and is then served on a task of the next loop until it
// ends, when the socket is closed. A connection past the server's limit, or
// one no task can be had for, is closed at once. `routes`, `budget` and
// `connections` must outlive the connection.
void ServeConnection(int fd, const Routes& routes, const ConnectionLimits& limits,
                     MemoryBudget& budget, ConnectionSet& connections);

}  // namespace corvex::framework::internal
