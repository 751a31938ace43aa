// A pool of MariaDB client connections to one server and database.
//
// Connections are opened on demand (character set utf8mb4, TCP), at most
// `max_open` at a time; callers wait without a time limit while all are busy,
// and get connections in the order they came.
// Up to `max_idle` connections are kept for reuse; a connection is retired once
// it is older than the lifetime (when it is given back, or by a sweep of the
// idle ones that runs on a task a few times per lifetime, at least once a
// minute), and a connection that failed in a way that leaves it unusable
// (lost, killed, out of sync) is closed and never handed out again. A reused
// idle connection is checked for a server-side close first.
//
// Connections run the client's non-blocking protocol (internal/nonblocking.h):
// on a task, Borrow and every statement suspend the task, not the thread,
// while they wait for a connection or for the server; the host name is looked
// up off the loop (lib/task/resolve.h) and the client connects by number,
// with TCP_NODELAY. Its error texts still name the host as configured.
//
// Thread-safe. Only Borrow suspends the calling task; giving a connection
// back, the setters and Stats never wait. A PooledConn belongs to one task or
// thread at a time and keeps its pool alive; the pool closes its idle
// connections when the last reference goes.
#pragma once

#include <mysql.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/task/condition_variable.h"

namespace corvex::mysql {

struct PoolStats {
  int64_t open = 0;     // connections open, idle or borrowed
  int64_t idle = 0;     // open and waiting for a caller
  int64_t in_use = 0;   // borrowed
  int64_t waiting = 0;  // callers waiting for a connection
};

class Pool;

// One open client connection with its age.
struct Connection {
  explicit Connection(MYSQL* handle);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  MYSQL* const handle;
  const std::chrono::steady_clock::time_point opened;
};

// A connection borrowed from a Pool; given back (or closed, when broken or
// too old) on destruction. Empty when borrowing failed.
class PooledConn {
 public:
  PooledConn() = default;
  PooledConn(PooledConn&& other) noexcept = default;
  PooledConn& operator=(PooledConn&& other) noexcept;
  ~PooledConn();

  explicit operator bool() const { return conn_ != nullptr; }
  MYSQL* get() const { return conn_->handle; }
  // True when the connection served an earlier caller.
  bool reused() const { return reused_; }

  // Takes note of a failed client call: an error number that means the
  // connection is unusable makes it close instead of going back.
  void NoteError(unsigned int error_number);
  void MarkBroken() { broken_ = true; }
  bool broken() const { return broken_; }

  // Gives the connection back now.
  void Release();

 private:
  friend class Pool;
  PooledConn(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> conn, bool reused)
      : pool_(std::move(pool)), conn_(std::move(conn)), reused_(reused) {}

  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Connection> conn_;
  bool reused_ = false;
  bool broken_ = false;
};

// True for client and server error numbers after which a connection cannot
// be used any more.
bool IsConnectionLost(unsigned int error_number);

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // `address` is "host:port" (port 3306 when missing, host 127.0.0.1 when
  // empty, "[v6]:port" for IPv6). Opens no connection yet. Nothing, with
  // `*error` set, when the address cannot be used.
  static std::shared_ptr<Pool> Open(std::string_view address, std::string_view user,
                                    std::string_view password, std::string_view database,
                                    std::string* error);
  ~Pool();

  // 0 or less: no limit on open connections, no idle connections kept,
  // no lifetime limit, respectively.
  void SetMaxOpenConns(int64_t n);
  void SetMaxIdleConns(int64_t n);
  void SetConnMaxLifetime(std::chrono::nanoseconds lifetime);

  // A connection, reused or newly opened; suspends the calling task while
  // `max_open` are busy.
  // Empty, with `*error` holding the client's message, when opening fails.
  PooledConn Borrow(std::string* error);

  PoolStats Stats() const;

 private:
  struct PrivateTag {};

 public:
  Pool(PrivateTag, std::string host, unsigned port, std::string user, std::string password,
       std::string database);

 private:
  friend class PooledConn;

  std::unique_ptr<Connection> Connect(std::string* error) const;
  std::unique_ptr<Connection> ConnectTo(const std::string& numeric_host, std::string* error) const;
  // False when a later lifetime replaced the sweep of `generation`.
  bool CloseExpiredIdle(uint64_t generation);
  static void StartSweeping(std::weak_ptr<Pool> pool, std::chrono::nanoseconds lifetime,
                            uint64_t generation);
  bool Expired(const Connection& conn) const;  // Requires mu_.
  void PassTurnOn();                           // Requires mu_.
  void GiveBack(std::unique_ptr<Connection> conn, bool broken);
  void Forget(std::unique_ptr<Connection> conn);

  const std::string host_;
  const unsigned port_;
  const std::string user_;
  const std::string password_;
  const std::string database_;

  mutable std::mutex mu_;
  task::ConditionVariable freed_;
  std::vector<std::unique_ptr<Connection>> idle_;  // Guarded by mu_.
  int64_t open_ = 0;                               // Guarded by mu_.
  int64_t waiting_ = 0;                            // Guarded by mu_.
  int64_t max_open_ = 0;                           // Guarded by mu_.
  int64_t max_idle_ = 2;                           // Guarded by mu_.
  std::chrono::nanoseconds lifetime_{0};           // Guarded by mu_.
  uint64_t sweep_generation_ = 0;                  // Guarded by mu_.
};

}  // namespace corvex::mysql
