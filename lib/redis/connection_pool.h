// A pool of Redis connections for one server.
//
// Get hands out an idle connection (the most recently returned first) or dials
// a new one; it never waits: with max_active connections open and none idle
// it fails at once with "connection pool exhausted". max_active counts every
// open connection, idle ones included; 0 means no limit. A returned connection
// goes back to the idle list unless its last command failed at the I/O level
// (redisContext::err set), in which case it is closed. At most max_idle
// connections stay idle (the oldest beyond that are closed; 0 keeps none), and
// one that has been idle for idle_timeout or longer is closed instead of being
// handed out (0 means no time-out). Connections are not checked on borrow and
// have no lifetime cap.
//
// Safe for concurrent use; each connection belongs to one caller at a time.
// The pool must outlive the connections it hands out. Get suspends the calling
// task while it dials, when the dialer does (DialTcp does); giving a
// connection back and Stats never wait.
#pragma once

#include <hiredis/hiredis.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace corvex::redis {

struct ContextDeleter {
  void operator()(redisContext* context) const { redisFree(context); }
};
using ContextPtr = std::unique_ptr<redisContext, ContextDeleter>;

struct PoolSettings {
  int max_active = 0;
  int max_idle = 0;
  std::chrono::seconds idle_timeout{0};
};

struct PoolStats {
  int64_t active = 0;  // open connections, idle ones included
  int64_t idle = 0;
  friend bool operator==(const PoolStats&, const PoolStats&) = default;
};

class ConnectionPool;

// A connection borrowed from a pool; goes back to it when destroyed.
class PooledConnection {
 public:
  PooledConnection() = default;
  PooledConnection(ConnectionPool* pool, ContextPtr context)
      : pool_(pool), context_(std::move(context)) {}
  PooledConnection(PooledConnection&&) = default;
  PooledConnection& operator=(PooledConnection&&) = delete;
  ~PooledConnection();

  explicit operator bool() const { return context_ != nullptr; }
  redisContext* get() const { return context_.get(); }

 private:
  ConnectionPool* pool_ = nullptr;
  ContextPtr context_;
};

class ConnectionPool {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // Opens a new connection, or gives null with the reason in *error.
  using Dialer = std::function<ContextPtr(std::string* error)>;

  ConnectionPool(PoolSettings settings, Dialer dial, Clock clock = std::chrono::steady_clock::now);
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;
  ~ConnectionPool();

  // A connection, or an empty one with the reason in *error.
  PooledConnection Get(std::string* error);

  PoolStats Stats() const;

 private:
  friend class PooledConnection;
  void Put(ContextPtr context);

  struct IdleConnection {
    ContextPtr context;
    std::chrono::steady_clock::time_point since;
  };

  const PoolSettings settings_;
  const Dialer dial_;
  const Clock clock_;
  mutable std::mutex mu_;
  std::deque<IdleConnection> idle_;  // Guarded by mu_. Most recently returned first.
  int64_t active_ = 0;               // Guarded by mu_.
};

// Dials host:port over plain TCP (no time-out, no password, no database
// selection, TCP_NODELAY set), suspending the calling task until connected;
// a host name is looked up off the loop (lib/task/resolve.h) and its
// addresses tried in order. The connection is non-blocking: use it with
// task::WaitFd. "[v6-address]:port" is accepted too.
ContextPtr DialTcp(const std::string& addr, std::string* error);

}  // namespace corvex::redis
