// Fixtures for tests against the MariaDB server of CORVEX_TEST_MYSQL_*:
// handles on the database corvex_libmysql_test, log capture and a TCP
// forwarder that can play a server that is down. OpenTestHandle and
// StoreTest's SetUp and Run suspend the calling task as the handle's
// statements do.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/mysql/mysql.h"

namespace corvex::mysql::testing {

inline constexpr char kTestDatabase[] = "corvex_libmysql_test";

struct TestServer {
  std::string host;
  int port = 0;
  std::string address;  // host:port
  std::string user;
  std::string password;
};

// Nothing when the test server's variables are missing.
std::optional<TestServer> TestServerFromEnv();

// An initialised handle on kTestDatabase (created when missing).
std::unique_ptr<Mysql> OpenTestHandle(const TestServer& server, int64_t max_open = 0,
                                      int64_t max_idle = 0);

// Collects log lines and standard output lines while alive.
class LineCapture {
 public:
  LineCapture();
  ~LineCapture();
  std::vector<std::string> log_lines();
  std::vector<std::string> stdout_lines();
  void Clear();

 private:
  std::mutex mu_;
  std::vector<std::string> log_;  // Guarded by mu_.
  std::vector<std::string> out_;  // Guarded by mu_.
};

// Relays loopback TCP connections to a target port. It starts switched off:
// its port is bound but not listening, so connections are refused as by a
// server that is down; SwitchOn makes it reachable.
class TcpForwarder {
 public:
  explicit TcpForwarder(int target_port);
  ~TcpForwarder();
  int port() const { return port_; }
  void SwitchOn();

 private:
  void AcceptLoop();
  void Relay(int client, int server);

  int target_port_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> open_fds_;        // Guarded by mu_.
  std::vector<std::thread> relays_;  // Guarded by mu_.
};

// Base of tests against the server: a fresh handle on kTestDatabase, its
// log lines captured (those of Init dropped). Skips without a server.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override;
  // Runs a statement that the test needs to succeed.
  void Run(std::string_view q, const Args& args = {});

  std::optional<TestServer> server_;
  std::unique_ptr<LineCapture> capture_;
  std::unique_ptr<Mysql> db_;
};

}  // namespace corvex::mysql::testing
