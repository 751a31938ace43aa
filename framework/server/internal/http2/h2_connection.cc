#include "framework/server/internal/http2/h2_connection.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "framework/log/log.h"
#include "lib/task/task.h"
#include "lib/task/wait.h"

namespace corvex::framework::internal {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kReadBytes = 16 * 1024;
constexpr size_t kReceiveSlice = 2 * 1024;
constexpr size_t kIdleOutputBytes = 4 * 1024;
// Bytes gathered before one send(2): a burst of answers leaves in one write.
constexpr size_t kWriteBytes = 64 * 1024;

}  // namespace

// A connection's place in the set, for as long as the connection lives;
// none when the set was full.
class ConnectionMembership {
 public:
  ConnectionMembership(ConnectionSet& set, std::shared_ptr<Mailbox> mailbox, int fd,
                       int max_connections)
      : set_(set), id_(set.Join(std::move(mailbox), fd, max_connections)) {}
  ~ConnectionMembership() {
    if (id_) set_.Leave(*id_);
  }
  ConnectionMembership(const ConnectionMembership&) = delete;
  ConnectionMembership& operator=(const ConnectionMembership&) = delete;
  bool admitted() const { return id_.has_value(); }

 private:
  ConnectionSet& set_;
  const std::optional<uint64_t> id_;
};

namespace {

// The socket and its twin: the writer waits on the twin, because a loop lets
// one task at a time wait on a descriptor and the reader waits on the socket
// itself. Closed last, after the connection has left the set that may shut
// it down.
struct Sockets {
  explicit Sockets(int fd) : fd(fd), write_fd(dup(fd)) {}
  ~Sockets() {
    if (write_fd >= 0) close(write_fd);
    close(fd);
  }
  Sockets(const Sockets&) = delete;
  Sockets& operator=(const Sockets&) = delete;
  const int fd;
  const int write_fd;
};

std::string PeerOf(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  char host[INET6_ADDRSTRLEN] = "?";
  int port = 0;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    if (address.ss_family == AF_INET) {
      const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
      inet_ntop(AF_INET, &v4.sin_addr, host, sizeof host);
      port = ntohs(v4.sin_port);
    } else if (address.ss_family == AF_INET6) {
      const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
      inet_ntop(AF_INET6, &v6.sin6_addr, host, sizeof host);
      port = ntohs(v6.sin6_port);
    }
  }
  return std::string(host) + ":" + std::to_string(port);
}

// How long a connection that ends for a reason of the server's own (a
// flood, a limit) lets its writer tell the caller why before the socket is
// shut regardless.
constexpr auto kFlushGrace = std::chrono::seconds(1);

// What an open connection costs whatever it does (its two tasks' stacks as
// touched, nghttp2's session and buffers; measured 25-40 KiB), counted
// against the server's memory budget for as long as it is open.
constexpr int64_t kConnectionCost = 32 * 1024;

class BudgetShare {
 public:
  explicit BudgetShare(MemoryBudget& budget) : budget_(budget) {
    budget_.Add(kConnectionCost);
    budget_.AddConnection(1);
  }
  ~BudgetShare() {
    budget_.Add(-kConnectionCost);
    budget_.AddConnection(-1);
  }
  BudgetShare(const BudgetShare&) = delete;
  BudgetShare& operator=(const BudgetShare&) = delete;

 private:
  MemoryBudget& budget_;
};

struct Connection {
  Connection(int socket, const Routes& routes, const ConnectionLimits& limits, MemoryBudget& budget,
             ConnectionSet& set)
      : sockets(socket),
        fd(sockets.fd),
        write_fd(sockets.write_fd),
        mailbox(std::make_shared<Mailbox>()),
        membership(set, mailbox, fd, limits.max_connections),
        share(budget),
        session(routes, mailbox, limits, &budget),
        limits(limits) {}

  void Read();
  bool Feed(const uint8_t* data, size_t size);
  bool Tick(Clock::time_point now);
  void Write();
  bool SendAll(const std::string& bytes);

  Sockets sockets;
  const int fd;
  const int write_fd;
  const std::shared_ptr<Mailbox> mailbox;
  // Leaves the set once the session has told its open calls that their
  // caller is gone, and before the sockets close.
  ConnectionMembership membership;
  BudgetShare share;
  H2Session session;
  const ConnectionLimits limits;
  bool writer_done = false;  // Set and read on the loop only.
  // The reader's turn on its loop.
  size_t read_this_turn = 0;
  uint64_t opened_before_turn = 0;
  std::string carried;  // bytes read and not yet fed when the reader yielded
};

// Feeds the caller's bytes to the session in slices, so that the calls
// opened in one turn are few (their answers are made when the reader yields,
// and only then does the session count them against its caps), and yields to
// the loop's other connections once this turn's share is spent; bytes not fed
// yet wait in `carried`. False when the connection must end.
bool Connection::Feed(const uint8_t* data, size_t size) {
  for (size_t at = 0; at < size;) {
    const size_t slice = std::min(kReceiveSlice, size - at);
    if (!session.Receive(data + at, slice)) {
      mailbox->Kick();
      return false;
    }
    at += slice;
    read_this_turn += slice;
    if (read_this_turn >= limits.read_bytes_per_turn ||
        session.calls_opened() - opened_before_turn >= limits.calls_per_turn) {
      if (session.WantsWrite()) mailbox->Kick();
      // The read buffer is the loop's, and another reader's while this one waits.
      carried.assign(reinterpret_cast<const char*>(data) + at, size - at);
      task::Yield();
      read_this_turn = 0;
      opened_before_turn = session.calls_opened();
      return true;
    }
  }
  if (session.WantsWrite()) mailbox->Kick();
  return true;
}

// Lets the session's clocks act; false when the connection must end.
bool Connection::Tick(Clock::time_point now) {
  const bool ok = session.Tick(now);
  if (!ok || session.WantsWrite()) mailbox->Kick();
  return ok;
}

void Connection::Read() {
  // One buffer for all the readers of a loop, which take turns with it: an
  // idle connection holds none.
  thread_local std::vector<uint8_t> input(kReadBytes);
  bool caller_gone = false;
  // The reader never stops reading while the connection lives: the frames
  // that let a caller drain what it is owed (WINDOW_UPDATE, RST_STREAM) and
  // its hang-up arrive here. What it may cost is bounded by the session's
  // budgets instead.
  while (!session.Finished() && !writer_done) {
    if (!carried.empty()) {
      const std::string batch = std::move(carried);
      carried.clear();
      if (!Feed(reinterpret_cast<const uint8_t*>(batch.data()), batch.size())) break;
      continue;
    }
    const ssize_t n = read(fd, input.data(), input.size());
    if (n > 0) {
      if (!Feed(input.data(), static_cast<size_t>(n))) break;
      // A caller that never stops sending must meet its clocks too (the
      // stop's last stream, deadlines, a stall).
      if (const auto now = Clock::now(); now >= session.NextDeadline() && !Tick(now)) break;
      continue;
    }
    if (n == 0) {
      caller_gone = true;
      break;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) {
      caller_gone = true;
      break;
    }
    read_this_turn = 0;
    const Clock::time_point deadline = session.NextDeadline();
    if (task::WaitFd(fd, POLLIN, deadline) == 0 && Clock::now() >= deadline &&
        !Tick(Clock::now())) {
      break;
    }
  }
  mailbox->Post({Letter::Kind::kClose, 0, std::string(), grpc::Status::OK});
  if (!session.ended_for().empty()) {
    log::Info("connection from " + PeerOf(fd) + " closed: " + session.ended_for());
  }
  if (!caller_gone) {
    const auto until = Clock::now() + kFlushGrace;
    while (!writer_done && Clock::now() < until) {
      task::SleepUntil(std::min(until, Clock::now() + std::chrono::milliseconds(10)));
    }
  }
  // Wakes a writer that waits on a caller who takes nothing.
  shutdown(fd, SHUT_RDWR);
}

void Connection::Write() {
  std::vector<Letter> letters;
  std::string output;
  bool ok = true;
  while (ok) {
    mailbox->Take(letters);
    session.Deliver(letters);
    letters.clear();
    for (;;) {
      output.clear();
      ok = session.Produce(&output, kWriteBytes) && (output.empty() || SendAll(output));
      if (!ok || output.empty()) break;
      // A caller that takes a long answer quickly must not keep the loop's
      // other connections waiting either.
      if (output.size() >= kWriteBytes) task::Yield();
    }
    if (session.Finished()) break;
    // An idle connection keeps no output buffer.
    if (output.capacity() > kIdleOutputBytes) std::string().swap(output);
  }
  writer_done = true;
  // Wakes the reader, which then ends too.
  shutdown(fd, SHUT_RDWR);
}

bool Connection::SendAll(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = send(write_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<size_t>(n);
    } else if (errno == EAGAIN) {
      // A caller that takes nothing for this long is gone or hostile.
      if (task::WaitFd(write_fd, POLLOUT, Clock::now() + limits.stalled) == 0) return false;
    } else if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

}  // namespace

void ConnectionSet::StopAll() {
  std::lock_guard lock(mu_);
  stopping_ = true;
  for (auto& [id, member] : members_) {
    member.mailbox->Post({Letter::Kind::kStop, 0, std::string(), grpc::Status::OK});
  }
}

void ConnectionSet::CloseIdle() {
  std::lock_guard lock(mu_);
  for (auto& [id, member] : members_) {
    if (member.mailbox->calls_in_progress() > 0) continue;
    member.mailbox->Post({Letter::Kind::kClose, 0, std::string(), grpc::Status::OK});
    shutdown(member.fd, SHUT_RDWR);
  }
}

void ConnectionSet::CloseAll() {
  std::lock_guard lock(mu_);
  for (auto& [id, member] : members_) {
    member.mailbox->Post({Letter::Kind::kClose, 0, std::string(), grpc::Status::OK});
    // A writer stuck on a caller that reads nothing wakes too. Under the
    // lock: the connection leaves the set before its socket is closed.
    shutdown(member.fd, SHUT_RDWR);
  }
}

bool ConnectionSet::WaitAllClosed(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return empty_.wait_until(lock, deadline, [this] { return members_.empty(); });
}

size_t ConnectionSet::size() {
  std::lock_guard lock(mu_);
  return members_.size();
}

std::optional<uint64_t> ConnectionSet::Join(std::shared_ptr<Mailbox> mailbox, int fd,
                                            int max_connections) {
  std::lock_guard lock(mu_);
  if (max_connections > 0 && members_.size() >= static_cast<size_t>(max_connections)) {
    // Said once a second, with how many, so that a storm of connections
    // does not become a storm of log lines.
    ++refused_;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_refusal_logged_ >= std::chrono::seconds(1)) {
      log::Error("refused " + std::to_string(refused_) + " connections at the limit of " +
                 std::to_string(max_connections));
      refused_ = 0;
      last_refusal_logged_ = now;
    }
    return std::nullopt;
  }
  if (stopping_) mailbox->Post({Letter::Kind::kStop, 0, std::string(), grpc::Status::OK});
  members_.emplace(next_id_, Member{std::move(mailbox), fd});
  return next_id_++;
}

void ConnectionSet::Leave(uint64_t id) {
  std::lock_guard lock(mu_);
  members_.erase(id);
  if (members_.empty()) empty_.notify_all();
}

void ServeConnection(int fd, const Routes& routes, const ConnectionLimits& limits,
                     MemoryBudget& budget, ConnectionSet& connections) {
  auto connection = std::make_shared<Connection>(fd, routes, limits, budget, connections);
  if (connection->write_fd < 0 || !connection->membership.admitted()) return;
  try {
    task::Spawn([connection] {
      try {
        // Spawned from this loop, the writer stays on it.
        task::Spawn([connection] { connection->Write(); });
      } catch (const std::bad_alloc&) {
        return;  // no stack for the writer: the caller sees the connection close
      }
      connection->Read();
    });
  } catch (const std::bad_alloc&) {
    // No task to be had: the caller sees the connection close.
  }
}

}  // namespace corvex::framework::internal
