#include "lib/mysql/pool.h"

#include <errmsg.h>
#include <mysqld_error.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <mutex>
#include <string>

#include "lib/mysql/internal/nonblocking.h"
#include "lib/task/resolve.h"
#include "lib/task/task.h"
#include "lib/task/wait.h"

namespace corvex::mysql {
namespace {

void InitClientLibraryOnce() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// An idle connection has nothing to read; data or a hang-up means the server
// closed it (killed, restarted, timed out) while it sat in the pool.
bool ClosedByServer(const Connection& conn) {
  pollfd p{};
  p.fd = mysql_get_socket(conn.handle);
  p.events = POLLIN;
  return ::poll(&p, 1, 0) > 0;
}

}  // namespace

Connection::Connection(MYSQL* h) : handle(h), opened(std::chrono::steady_clock::now()) {}

Connection::~Connection() { mysql_close(handle); }

bool IsConnectionLost(unsigned int error_number) {
  switch (error_number) {
    case CR_SERVER_GONE_ERROR:
    case CR_SERVER_LOST:
    case CR_COMMANDS_OUT_OF_SYNC:
    case CR_SERVER_LOST_EXTENDED:
    case CR_CONNECTION_ERROR:
    case CR_CONN_HOST_ERROR:
    case ER_CONNECTION_KILLED:
    case ER_SERVER_SHUTDOWN:
    case ER_NET_READ_ERROR:
    case ER_NET_READ_INTERRUPTED:
    case ER_NET_ERROR_ON_WRITE:
    case ER_NET_WRITE_INTERRUPTED:
    case ER_NET_PACKETS_OUT_OF_ORDER:
      return true;
    default:
      return false;
  }
}

PooledConn& PooledConn::operator=(PooledConn&& other) noexcept {
  if (this != &other) {
    Release();
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
    reused_ = other.reused_;
    broken_ = other.broken_;
  }
  return *this;
}

PooledConn::~PooledConn() { Release(); }

void PooledConn::NoteError(unsigned int error_number) {
  if (IsConnectionLost(error_number)) broken_ = true;
}

void PooledConn::Release() {
  if (conn_) pool_->GiveBack(std::move(conn_), broken_);
  pool_.reset();
}

std::shared_ptr<Pool> Pool::Open(std::string_view address, std::string_view user,
                                 std::string_view password, std::string_view database,
                                 std::string* error) {
  std::string_view host = address;
  std::string_view port_text;
  if (!address.empty() && address.front() == '[') {
    size_t close = address.find(']');
    if (close == std::string_view::npos ||
        (close + 1 < address.size() && address[close + 1] != ':')) {
      *error = "invalid address \"" + std::string(address) + "\"";
      return nullptr;
    }
    host = address.substr(1, close - 1);
    if (close + 1 < address.size()) port_text = address.substr(close + 2);
  } else if (size_t colon = address.rfind(':'); colon != std::string_view::npos) {
    host = address.substr(0, colon);
    port_text = address.substr(colon + 1);
  }
  unsigned port = 3306;
  if (!port_text.empty()) {
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535) {
      *error = "invalid port \"" + std::string(port_text) + "\" in address \"" +
               std::string(address) + "\"";
      return nullptr;
    }
  }
  if (host.empty()) host = "127.0.0.1";
  InitClientLibraryOnce();
  return std::make_shared<Pool>(PrivateTag{}, std::string(host), port, std::string(user),
                                std::string(password), std::string(database));
}

Pool::Pool(PrivateTag, std::string host, unsigned port, std::string user, std::string password,
           std::string database)
    : host_(std::move(host)),
      port_(port),
      user_(std::move(user)),
      password_(std::move(password)),
      database_(std::move(database)) {}

Pool::~Pool() = default;

void Pool::SetMaxOpenConns(int64_t n) {
  std::lock_guard lock(mu_);
  max_open_ = n > 0 ? n : 0;
  if (max_open_ > 0 && max_idle_ > max_open_) max_idle_ = max_open_;
  freed_.NotifyAll();
}

void Pool::SetMaxIdleConns(int64_t n) {
  std::vector<std::unique_ptr<Connection>> surplus;
  {
    std::lock_guard lock(mu_);
    max_idle_ = n > 0 ? n : 0;
    if (max_open_ > 0 && max_idle_ > max_open_) max_idle_ = max_open_;
    while (static_cast<int64_t>(idle_.size()) > max_idle_) {
      surplus.push_back(std::move(idle_.front()));
      idle_.erase(idle_.begin());
      --open_;
    }
    freed_.NotifyAll();
  }
}

void Pool::SetConnMaxLifetime(std::chrono::nanoseconds lifetime) {
  uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    lifetime_ = lifetime;
    generation = ++sweep_generation_;
  }
  if (lifetime.count() > 0) StartSweeping(weak_from_this(), lifetime, generation);
}

void Pool::StartSweeping(std::weak_ptr<Pool> weak_pool, std::chrono::nanoseconds lifetime,
                         uint64_t generation) {
  // Idle connections are reused newest first, so without a sweep the oldest
  // could sit in the pool long past their lifetime.
  const auto every = std::clamp<std::chrono::nanoseconds>(
      lifetime / 4, std::chrono::milliseconds(1), std::chrono::minutes(1));
  task::Spawn([weak_pool = std::move(weak_pool), every, generation] {
    for (;;) {
      task::SleepUntil(std::chrono::steady_clock::now() + every);
      std::shared_ptr<Pool> pool = weak_pool.lock();
      // A new lifetime brought a sweep of its own.
      if (!pool || !pool->CloseExpiredIdle(generation)) return;
    }
  });
}

bool Pool::CloseExpiredIdle(uint64_t generation) {
  std::vector<std::unique_ptr<Connection>> expired;
  {
    std::lock_guard lock(mu_);
    if (generation != sweep_generation_) return false;
    std::erase_if(idle_, [&](std::unique_ptr<Connection>& conn) {
      if (!Expired(*conn)) return false;
      expired.push_back(std::move(conn));
      return true;
    });
    open_ -= static_cast<int64_t>(expired.size());
    if (!expired.empty()) freed_.NotifyAll();
  }
  return true;  // the expired connections close here, outside the lock
}

bool Pool::Expired(const Connection& conn) const {
  return lifetime_.count() > 0 && std::chrono::steady_clock::now() - conn.opened >= lifetime_;
}

std::unique_ptr<Connection> Pool::Connect(std::string* error) const {
  // The client would look the name up inside its connect, on the loop
  // thread; it gets the numeric addresses instead, tried in order as it
  // would itself.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  const task::Resolved resolved = task::ResolveHost(host_, std::to_string(port_), hints);
  if (!resolved.addresses) {
    // The client's own words for a name it cannot look up.
    *error = "Unknown server host '" + host_ + "' (" + std::to_string(resolved.code) + ")";
    return nullptr;
  }
  for (const addrinfo* a = resolved.addresses.get(); a != nullptr; a = a->ai_next) {
    const std::string numeric = task::NumericHost(a->ai_addr, a->ai_addrlen);
    if (numeric.empty()) continue;
    if (std::unique_ptr<Connection> conn = ConnectTo(numeric, error)) return conn;
    // Its messages name the address it was given; callers know the host
    // by the name they configured.
    if (numeric != host_) {
      const std::string quoted = "'" + numeric + "'";
      if (const size_t at = error->find(quoted); at != std::string::npos) {
        error->replace(at, quoted.size(), "'" + host_ + "'");
      }
    }
  }
  return nullptr;
}

std::unique_ptr<Connection> Pool::ConnectTo(const std::string& numeric_host,
                                            std::string* error) const {
  MYSQL* handle = mysql_init(nullptr);
  if (handle == nullptr) {
    *error = "mysql_init: out of memory";
    return nullptr;
  }
  auto conn = std::make_unique<Connection>(handle);
  internal::EnableNonBlocking(handle);
  // TCP always, as the address names a TCP endpoint. No connect or read
  // time limit is set: the client's defaults stand, so a statement waits
  // for the server as long as the server takes.
  unsigned int protocol = MYSQL_PROTOCOL_TCP;
  my_bool local_infile = 0;
  mysql_options(handle, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_options(handle, MYSQL_OPT_LOCAL_INFILE, &local_infile);
  mysql_options(handle, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  if (internal::RealConnect(handle, numeric_host.c_str(), user_.c_str(), password_.c_str(),
                            database_.empty() ? nullptr : database_.c_str(), port_) == nullptr) {
    *error = mysql_error(handle);
    return nullptr;
  }
  // Every statement is a short exchange that waits for its answer: never
  // hold a packet back for Nagle's algorithm. The client sets this too;
  // the pool does not depend on it.
  const int one = 1;
  ::setsockopt(mysql_get_socket(handle), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return conn;
}

PooledConn Pool::Borrow(std::string* error) {
  std::unique_lock lock(mu_);
  // Callers get connections in the order they came: a newcomer queues behind
  // those already waiting instead of taking what was given back for them.
  // Without this, a woken waiter that finds its connection gone goes to the
  // back of the queue, and under load the slowest calls wait many turns.
  if (waiting_ > 0) {
    ++waiting_;
    freed_.Wait(lock);
    --waiting_;
  }
  for (;;) {
    if (!idle_.empty()) {
      std::unique_ptr<Connection> conn = std::move(idle_.back());
      idle_.pop_back();
      PassTurnOn();
      bool expired = Expired(*conn);
      lock.unlock();
      if (!expired && !ClosedByServer(*conn)) {
        return PooledConn(shared_from_this(), std::move(conn), /*reused=*/true);
      }
      conn.reset();
      lock.lock();
      --open_;
      continue;
    }
    if (max_open_ == 0 || open_ < max_open_) {
      ++open_;
      PassTurnOn();
      lock.unlock();
      std::unique_ptr<Connection> conn = Connect(error);
      if (conn) return PooledConn(shared_from_this(), std::move(conn), /*reused=*/false);
      lock.lock();
      --open_;
      freed_.NotifyOne();
      return PooledConn();
    }
    ++waiting_;
    freed_.Wait(lock);
    --waiting_;
  }
}

void Pool::PassTurnOn() {
  // One wake per connection freed may have come while the woken caller was
  // still on its way; what it left goes to the next in line.
  if (waiting_ > 0 && (!idle_.empty() || max_open_ == 0 || open_ < max_open_)) {
    freed_.NotifyOne();
  }
}

void Pool::GiveBack(std::unique_ptr<Connection> conn, bool broken) {
  {
    std::lock_guard lock(mu_);
    bool keep = !broken && !Expired(*conn) &&
                (waiting_ > 0 || static_cast<int64_t>(idle_.size()) < max_idle_);
    if (keep) {
      // A waiting caller takes it even when that briefly exceeds the idle limit.
      idle_.push_back(std::move(conn));
      freed_.NotifyOne();
      return;
    }
  }
  Forget(std::move(conn));
}

void Pool::Forget(std::unique_ptr<Connection> conn) {
  conn.reset();  // closes outside the lock
  std::lock_guard lock(mu_);
  --open_;
  freed_.NotifyOne();
}

PoolStats Pool::Stats() const {
  std::lock_guard lock(mu_);
  PoolStats stats;
  stats.open = open_;
  stats.idle = static_cast<int64_t>(idle_.size());
  stats.in_use = open_ - stats.idle;
  stats.waiting = waiting_;
  return stats;
}

}  // namespace corvex::mysql
