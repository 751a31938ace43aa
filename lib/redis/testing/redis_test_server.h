// Helpers for the cache layer's tests against the real Redis test server,
// beside the log capture and loopback ports that every layer's tests share.
// Command, ClientId and AdminConnection suspend the calling task while the
// server answers, as the pool's own commands do.
#pragma once

#include <hiredis/hiredis.h>
#include <poll.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "lib/common/testing/log_capture.h"
#include "lib/common/testing/unused_port.h"
#include "lib/redis/connection_pool.h"
#include "lib/task/wait.h"

namespace corvex::redis::testing_support {

using common::testing::LogCapture;
using common::testing::UnusedPort;

// CORVEX_TEST_REDIS_ADDR, or empty when the test server is not configured.
inline std::string RedisAddr() {
  const char* addr = std::getenv("CORVEX_TEST_REDIS_ADDR");
  return addr == nullptr ? "" : addr;
}

// Runs one command on context (the pool's connections are non-blocking) and
// returns the reply (null on I/O failure).
inline std::shared_ptr<redisReply> Command(redisContext* context,
                                           const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  std::vector<size_t> lengths;
  for (const std::string& a : args) {
    argv.push_back(a.data());
    lengths.push_back(a.size());
  }
  void* reply = nullptr;
  bool failed = redisAppendCommandArgv(context, static_cast<int>(argv.size()), argv.data(),
                                       lengths.data()) != REDIS_OK;
  for (int done = 0; !failed && !done;) {
    failed = redisBufferWrite(context, &done) != REDIS_OK;
    if (!failed && !done) task::WaitFd(context->fd, POLLOUT);
  }
  while (!failed && reply == nullptr) {
    failed = redisGetReply(context, &reply) != REDIS_OK;
    if (!failed && reply == nullptr) {
      task::WaitFd(context->fd, POLLIN);
      failed = redisBufferRead(context) != REDIS_OK;
    }
  }
  return std::shared_ptr<redisReply>(static_cast<redisReply*>(reply), [](redisReply* r) {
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

}  // namespace corvex::redis::testing_support
