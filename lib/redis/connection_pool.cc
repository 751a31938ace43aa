/*
 * Lends out Redis connections, reusing idle ones and dialing when there is none. Get takes the
 * front of idle_ or reserves a slot in active_ and dials with the lock released; the destructor of
 * PooledConnection returns the connection through Put. Because Put adds at the front, idle_ is
 * sorted by return time, so both the time-out and the max_idle limit remove from the back. active_
 * covers idle, lent and still dialing connections. DialTcp is a ready-made dialer that tries a
 * host's addresses in turn.
 */
#include "lib/redis/connection_pool.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <vector>

#include "lib/task/resolve.h"
#include "lib/task/wait.h"

namespace corvex::redis {

// Moving from a PooledConnection empties context_ but leaves pool_ set, so the check of context_
// is what prevents a second return.
PooledConnection::~PooledConnection() {
  if (pool_ != nullptr && context_ != nullptr) pool_->Put(std::move(context_));
}

ConnectionPool::ConnectionPool(PoolSettings settings, Dialer dial, Clock clock)
    : settings_(settings), dial_(std::move(dial)), clock_(std::move(clock)) {}

ConnectionPool::~ConnectionPool() = default;

PooledConnection ConnectionPool::Get(std::string* error) {
  std::vector<ContextPtr> stale;  // closed outside the lock
  {
    std::lock_guard lock(mu_);
    if (settings_.idle_timeout.count() > 0) {
      const auto now = clock_();
      // The oldest entry is at the back, so the loop can stop at the first one still fresh. With a
      // time-out of 300 s, one idle for 299 s stays and one idle for 300 s goes.
      while (!idle_.empty() && idle_.back().since + settings_.idle_timeout <= now) {
        stale.push_back(std::move(idle_.back().context));
        idle_.pop_back();
        --active_;
      }
    }
    if (!idle_.empty()) {
      ContextPtr context = std::move(idle_.front().context);
      idle_.pop_front();
      return PooledConnection(this, std::move(context));
    }
    // Checked after expired entries have lowered active_, so they make room for a new connection
    // in the same call.
    if (settings_.max_active > 0 && active_ >= settings_.max_active) {
      *error = "connection pool exhausted";
      return {};
    }
    // The slot is taken before dialing; otherwise several callers dialing at once could exceed
    // max_active.
    ++active_;
  }
  stale.clear();
  ContextPtr context = dial_(error);
  if (context == nullptr) {
    std::lock_guard lock(mu_);
    // Gives the reserved slot back, or repeated dial failures would use up the pool.
    --active_;
    return {};
  }
  return PooledConnection(this, std::move(context));
}

void ConnectionPool::Put(ContextPtr context) {
  // Declared before the lock and thus destroyed after it, so the connection is closed with the
  // mutex free.
  ContextPtr closing;
  std::lock_guard lock(mu_);
  if (context->err != 0) {
    closing = std::move(context);
    --active_;
    return;
  }
  idle_.push_front({std::move(context), clock_()});
  // Trimming follows the insertion: with max_idle 1 the older connection is closed, and with
  // max_idle 0 the one just returned.
  if (static_cast<int64_t>(idle_.size()) > settings_.max_idle) {
    closing = std::move(idle_.back().context);
    idle_.pop_back();
    --active_;
  }
}

PoolStats ConnectionPool::Stats() const {
  std::lock_guard lock(mu_);
  return {.active = active_, .idle = static_cast<int64_t>(idle_.size())};
}

namespace {

// A connected context to one numeric address, or null with the reason.
ContextPtr ConnectTo(const std::string& numeric_host, int port, const std::string& addr,
                     std::string* error) {
  // Non-blocking, so that a task waiting for the server holds no thread.
  ContextPtr context(redisConnectNonBlock(numeric_host.c_str(), port));
  if (context == nullptr) {
    *error = "dial tcp " + addr + ": out of memory";
    return nullptr;
  }
  if (context->err != 0) {
    *error = "dial tcp " + addr + ": " + context->errstr;
    return nullptr;
  }
  // A non-blocking connect makes the socket writable on success and on failure alike; SO_ERROR
  // then tells which it was.
  task::WaitFd(context->fd, POLLOUT);
  int socket_error = 0;
  socklen_t length = sizeof socket_error;
  if (::getsockopt(context->fd, SOL_SOCKET, SO_ERROR, &socket_error, &length) != 0) {
    socket_error = errno;
  }
  if (socket_error != 0) {
    *error = "dial tcp " + addr + ": " + std::strerror(socket_error);
    return nullptr;
  }
  // Commands are small and each waits for its answer: never hold one back
  // for Nagle's algorithm.
  const int one = 1;
  if (::setsockopt(context->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
    *error = "dial tcp " + addr + ": " + std::strerror(errno);
    return nullptr;
  }
  return context;
}

}  // namespace

ContextPtr DialTcp(const std::string& addr, std::string* error) {
  const size_t colon = addr.rfind(':');
  std::string host = addr.substr(0, colon == std::string::npos ? addr.size() : colon);
  int port = 0;
  const char* port_begin = colon == std::string::npos ? nullptr : addr.data() + colon + 1;
  const char* port_end = addr.data() + addr.size();
  // Text after the digits, as in "h:63x", stops from_chars early and is refused. A number too
  // large for int leaves port at 0, which the range check refuses.
  if (port_begin == nullptr || port_begin == port_end ||
      std::from_chars(port_begin, port_end, port).ptr != port_end || port < 1 || port > 65535) {
    *error = "address " + addr + ": missing or bad port";
    return nullptr;
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // The name is looked up off the loop; hiredis then gets a numeric address,
  // which it parses without a lookup of its own. Each address is tried in
  // turn, as a client library would.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  const task::Resolved resolved = task::ResolveHost(host, std::to_string(port), hints);
  if (!resolved.addresses) {
    *error = "dial tcp " + addr + ": " + resolved.error;
    return nullptr;
  }
  for (const addrinfo* a = resolved.addresses.get(); a != nullptr; a = a->ai_next) {
    const std::string numeric = task::NumericHost(a->ai_addr, a->ai_addrlen);
    if (numeric.empty()) continue;
    // Each failed attempt overwrites *error, so the caller gets the last address's reason. After a
    // late success the text of an earlier failure remains: judge by the pointer, not by *error.
    if (ContextPtr context = ConnectTo(numeric, port, addr, error)) return context;
  }
  return nullptr;
}

}  // namespace corvex::redis
