// Helpers for the cache layer's tests against the real Redis test server.
#pragma once

#include <arpa/inet.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/common/line_logger.h"
#include "lib/mongodb/recover.h"
#include "lib/redis/connection_pool.h"

namespace corvex::redis::testing_support {

// CORVEX_TEST_REDIS_ADDR, or empty when the test server is not configured.
inline std::string RedisAddr() {
  const char* addr = std::getenv("CORVEX_TEST_REDIS_ADDR");
  return addr == nullptr ? "" : addr;
}

// Runs one command on context and returns the reply (null on I/O failure).
inline std::shared_ptr<redisReply> Command(redisContext* context,
                                           const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  std::vector<size_t> lengths;
  for (const std::string& a : args) {
    argv.push_back(a.data());
    lengths.push_back(a.size());
  }
  auto* reply = static_cast<redisReply*>(
      redisCommandArgv(context, static_cast<int>(argv.size()), argv.data(), lengths.data()));
  return std::shared_ptr<redisReply>(reply, [](redisReply* r) {
    if (r != nullptr) freeReplyObject(r);
  });
}

inline long long ClientId(redisContext* context) {
  return Command(context, {"CLIENT", "ID"})->integer;
}

// A connection of the test's own, for setting up keys and killing clients.
class AdminConnection {
 public:
  AdminConnection() {
    std::string error;
    context_ = DialTcp(RedisAddr(), &error);
  }
  std::shared_ptr<redisReply> Run(const std::vector<std::string>& args) {
    return Command(context_.get(), args);
  }
  void Kill(long long client_id) { Run({"CLIENT", "KILL", "ID", std::to_string(client_id)}); }
  // Whether the server still has a client with this id.
  bool Connected(long long client_id) {
    auto reply = Run({"CLIENT", "LIST", "ID", std::to_string(client_id)});
    return reply && reply->type == REDIS_REPLY_STRING && reply->len > 0;
  }

 private:
  ContextPtr context_;
};

// An address where nothing listens: a port held bound but never listening.
class UnusedPort {
 public:
  UnusedPort() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t length = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length);
    port_ = ntohs(addr.sin_port);
  }
  ~UnusedPort() { close(fd_); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Collects the line logger's lines, from whichever thread writes them.
class LogCapture {
 public:
  LogCapture() {
    common::SetLineSinkForTest([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { common::SetLineSinkForTest(nullptr); }

  std::vector<std::string> Lines() {
    mongodb::WaitForStackLinesForTest();
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace corvex::redis::testing_support
