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

#include "framework/server/internal/call_stream.h"
#include "framework/server/internal/h2_session.h"
#include "framework/server/internal/routes.h"

namespace corvex::framework::internal {

class ConnectionSet {
 public:
  // Sends every connection, and every one that joins later, the graceful
  // stop: GOAWAY, no new calls, those begun run to their end.
  void StopAll();
  // Ends every connection now (their unsent bytes are lost).
  void CloseAll();
  // True when no connection is left before the deadline.
  bool WaitAllClosed(std::chrono::steady_clock::time_point deadline);

 private:
  friend class ConnectionMembership;
  struct Member {
    std::shared_ptr<Mailbox> mailbox;
    int fd;
  };
  uint64_t Join(std::shared_ptr<Mailbox> mailbox, int fd);
  void Leave(uint64_t id);

  std::mutex mu_;
  std::condition_variable empty_;
  std::map<uint64_t, Member> members_;  // Guarded by mu_.
  uint64_t next_id_ = 0;                // Guarded by mu_.
  bool stopping_ = false;               // Guarded by mu_.
};

// Serves the accepted, non-blocking socket fd on the calling task until the
// connection ends, then closes it. `routes` and `connections` must outlive
// the connection.
void ServeConnection(int fd, const Routes& routes, const ConnectionLimits& limits,
                     ConnectionSet& connections);

}  // namespace corvex::framework::internal
