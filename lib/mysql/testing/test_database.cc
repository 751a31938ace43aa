/*
 * Gives tests a MySQL handle on a test database, a record of the lines logged meanwhile, and a TCP
 * relay that starts out unreachable. StoreTest::SetUp ties the first two together: it reads the
 * server from the environment, starts capturing, opens the handle and then drops the lines of the
 * set-up. The relay runs one accepting thread plus one thread per connection; they share the
 * descriptor and thread lists under a mutex, and its destructor stops them in a fixed order.
 */
#include "lib/mysql/testing/test_database.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "lib/common/line_logger.h"
#include "lib/common/testing/stores_required.h"

namespace corvex::mysql::testing {

std::optional<TestServer> TestServerFromEnv() {
  const char* addr = std::getenv("CORVEX_TEST_MYSQL_ADDR");
  const char* user = std::getenv("CORVEX_TEST_MYSQL_USER");
  const char* pass = std::getenv("CORVEX_TEST_MYSQL_PASS");
  // One unset variable is enough to count as no server; a variable that is set but empty passes
  // this check.
  if (addr == nullptr || user == nullptr || pass == nullptr) return std::nullopt;
  TestServer s;
  s.address = addr;
  // The last colon separates the port, so "db:3306" gives host "db" and port 3306, and colons
  // inside the host stay with it.
  size_t colon = s.address.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  s.host = s.address.substr(0, colon);
  s.port = std::atoi(s.address.c_str() + colon + 1);
  s.user = user;
  s.password = pass;
  return s;
}

std::unique_ptr<Mysql> OpenTestHandle(const TestServer& server, int64_t max_open,
                                      int64_t max_idle) {
  static std::once_flag created;
  // Runs once per process. If the lambda throws, the flag stays unset and the next call tries
  // again.
  std::call_once(created, [&] {
    // No DBName is set on this handle, because the database it is about to create may not exist
    // yet.
    Mysql admin;
    admin.Address = server.address;
    admin.UserName = server.user;
    admin.PassWord = server.password;
    admin.Init();
    std::string error;
    if (!admin.ExecBySql(std::string("CREATE DATABASE IF NOT EXISTS ") + kTestDatabase, {},
                         &error)) {
      throw std::runtime_error("cannot create the test database: " + error);
    }
  });
  auto db = std::make_unique<Mysql>();
  db->Address = server.address;
  db->UserName = server.user;
  db->PassWord = server.password;
  db->DBName = kTestDatabase;
  db->MaxOpenConns = max_open;
  db->MaxIdleConns = max_idle;
  db->Init();
  return db;
}

void StoreTest::SetUp() {
  server_ = TestServerFromEnv();
  // SetUp has to end here without a server, since *server_ is read below.
  if (!server_) CORVEX_SKIP_WITHOUT_STORES("CORVEX_TEST_MYSQL_* is not set");
  // Must come before the handle is opened, so that the lines of Init land here and can be dropped.
  // The members' order also matters: db_ is declared last and destroyed first, while the capture
  // is still in place.
  capture_ = std::make_unique<LineCapture>();
  db_ = OpenTestHandle(*server_);
  capture_->Clear();
}

void StoreTest::Run(std::string_view q, const Args& args) {
  std::string error;
  if (!db_->ExecBySql(q, args, &error)) ADD_FAILURE() << q << ": " << error;
  // Drops everything captured so far, not just this statement's lines; read earlier lines before
  // calling Run.
  capture_->Clear();
}

LineCapture::LineCapture() {
  // The sinks keep a pointer to this object, so the destructor has to remove them before the
  // vectors go away.
  common::SetLineSinkForTest([this](std::string_view line) {
    std::lock_guard lock(mu_);
    log_.emplace_back(line);
  });
  common::SetStdoutSinkForTest([this](std::string_view line) {
    std::lock_guard lock(mu_);
    out_.emplace_back(line);
  });
}

LineCapture::~LineCapture() {
  common::SetLineSinkForTest(nullptr);
  common::SetStdoutSinkForTest(nullptr);
}

std::vector<std::string> LineCapture::log_lines() {
  std::lock_guard lock(mu_);
  return log_;
}

std::vector<std::string> LineCapture::stdout_lines() {
  std::lock_guard lock(mu_);
  return out_;
}

void LineCapture::Clear() {
  std::lock_guard lock(mu_);
  log_.clear();
  out_.clear();
}

TcpForwarder::TcpForwarder(int target_port) : target_port_(target_port) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port; getsockname below reads back which one.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("forwarder: bind failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
}

// The order matters: the acceptor is joined first, so no relay can be added afterwards; shutting
// the descriptors down then wakes relays blocked in poll, which wait without a time-out.
TcpForwarder::~TcpForwarder() {
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  // Not joinable when SwitchOn was not called.
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> relays;
  {
    std::lock_guard lock(mu_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    relays.swap(relays_);
  }
  for (std::thread& t : relays) t.join();
  // Closed after the joins, because a number closed earlier could be reused for another socket
  // while a relay still works on it.
  for (int fd : open_fds_) ::close(fd);
}

// Call at most once: assigning to acceptor_ while it holds a thread would terminate the process.
void TcpForwarder::SwitchOn() {
  if (::listen(listen_fd_, 16) != 0) throw std::runtime_error("forwarder: listen failed");
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

void TcpForwarder::AcceptLoop() {
  while (!stopping_) {
    int client = ::accept(listen_fd_, nullptr, nullptr);
    if (client < 0) return;
    int server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(target_port_));
    if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(client);
      ::close(server);
      // With the target down, the client sees its connection accepted and then closed; the relay
      // keeps serving later ones.
      continue;
    }
    std::lock_guard lock(mu_);
    // Relay just shuts its sockets down, so both are recorded here for the destructor to close.
    open_fds_.push_back(client);
    open_fds_.push_back(server);
    relays_.emplace_back([this, client, server] { Relay(client, server); });
  }
}

void TcpForwarder::Relay(int client, int server) {
  pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
  char buf[16384];
  for (;;) {
    if (::poll(fds, 2, -1) < 0) break;
    bool done = false;
    for (int i = 0; i < 2 && !done; ++i) {
      // Hang-ups and errors also set revents; the read below then returns 0 or fails, which ends
      // the relay.
      if (fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      // The end of either direction ends both; a half-closed connection is not kept going.
      if (n <= 0) {
        done = true;
        break;
      }
      int to = fds[1 - i].fd;
      for (ssize_t sent = 0; sent < n;) {
        // send may take part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer into
        // an error instead of a SIGPIPE that would kill the test process.
        ssize_t w = ::send(to, buf + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
        if (w <= 0) {
          done = true;
          break;
        }
        sent += w;
      }
    }
    if (done) break;
  }
  ::shutdown(client, SHUT_RDWR);
  ::shutdown(server, SHUT_RDWR);
}

}  // namespace corvex::mysql::testing
