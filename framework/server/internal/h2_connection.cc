#include "framework/server/internal/h2_connection.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <new>
#include <string>
#include <utility>
#include <vector>

#include "lib/task/condition_variable.h"
#include "lib/task/task.h"
#include "lib/task/wait.h"

namespace corvex::framework::internal {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kReadBytes = 16 * 1024;
// Bytes gathered before one send(2): a burst of answers leaves in one write.
constexpr size_t kWriteBytes = 64 * 1024;

}  // namespace

// A connection's place in the set, for as long as the connection lives.
class ConnectionMembership {
 public:
  ConnectionMembership(ConnectionSet& set, std::shared_ptr<Mailbox> mailbox, int fd)
      : set_(set), id_(set.Join(std::move(mailbox), fd)) {}
  ~ConnectionMembership() { set_.Leave(id_); }
  ConnectionMembership(const ConnectionMembership&) = delete;
  ConnectionMembership& operator=(const ConnectionMembership&) = delete;

 private:
  ConnectionSet& set_;
  const uint64_t id_;
};

namespace {

// The socket and its twin: the writer waits on the twin, as a task waits on
// an fd alone and the reader waits on the socket itself. Closed last, after
// the connection has left the set that may shut it down.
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

struct Connection {
  Connection(int socket, const Routes& routes, const ConnectionLimits& limits, ConnectionSet& set)
      : sockets(socket),
        fd(sockets.fd),
        write_fd(sockets.write_fd),
        mailbox(std::make_shared<Mailbox>()),
        membership(set, mailbox, fd),
        session(routes, mailbox, limits),
        limits(limits) {}

  void Read();
  void Write();
  bool SendAll(const std::string& bytes);

  Sockets sockets;
  const int fd;
  const int write_fd;
  const std::shared_ptr<Mailbox> mailbox;
  // Leaves the set once the session has told its open calls that their
  // caller is gone, and before the sockets close.
  ConnectionMembership membership;
  H2Session session;
  const ConnectionLimits limits;

  std::mutex mu;
  task::ConditionVariable drained;  // the writer sent bytes, or ended
  bool writer_done = false;         // Set and read on the loop only.
};

void Connection::Read() {
  std::vector<uint8_t> input(kReadBytes);
  const auto accepted = Clock::now();
  auto last_call = accepted;
  while (!session.Finished() && !writer_done) {
    if (session.pending_answer_bytes() > limits.max_pending_answer_bytes) {
      // The caller does not take its answers: no more requests until it does.
      std::unique_lock lock(mu);
      drained.Wait(lock, [this] {
        return writer_done || session.pending_answer_bytes() <= limits.max_pending_answer_bytes;
      });
      continue;
    }
    const ssize_t n = read(fd, input.data(), input.size());
    if (n > 0) {
      const bool ok = session.Receive(input.data(), static_cast<size_t>(n));
      if (session.open_streams() > 0) last_call = Clock::now();
      if (!ok || session.WantsWrite()) mailbox->Kick();
      if (!ok) break;
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) break;
    Clock::time_point deadline = Clock::time_point::max();
    if (!session.got_settings()) {
      deadline = accepted + limits.handshake;
    } else if (session.open_streams() == 0) {
      deadline = last_call + limits.idle;
    }
    if (task::WaitFd(fd, POLLIN, deadline) == 0 && Clock::now() >= deadline) {
      session.Terminate(NGHTTP2_NO_ERROR, session.got_settings() ? "idle" : "no preface");
      mailbox->Kick();
      break;
    }
  }
  mailbox->Post({Letter::Kind::kClose, 0, std::string(), grpc::Status::OK});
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
      drained.NotifyAll();
    }
    if (session.Finished()) break;
  }
  writer_done = true;
  // Wakes the reader, which then ends too.
  shutdown(fd, SHUT_RDWR);
  drained.NotifyAll();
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

uint64_t ConnectionSet::Join(std::shared_ptr<Mailbox> mailbox, int fd) {
  std::lock_guard lock(mu_);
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
                     ConnectionSet& connections) {
  auto connection = std::make_shared<Connection>(fd, routes, limits, connections);
  if (connection->write_fd < 0) return;
  try {
    // Spawned from this loop, the writer stays on it.
    task::Spawn([connection] { connection->Write(); });
  } catch (const std::bad_alloc&) {
    return;  // no stack for the writer: the caller sees the connection close
  }
  connection->Read();
}

}  // namespace corvex::framework::internal
