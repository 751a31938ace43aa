#include "lib/redis/redis_pool.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>

#include "lib/common/line_logger.h"
#include "lib/common/recover.h"
#include "lib/redis/addr_list.h"
#include "lib/task/wait.h"

namespace corvex::redis {
namespace {

using common::Catch;

std::atomic<std::shared_ptr<const Registry>>& Current() {
  // Never destroyed: request threads may still read it while the process ends.
  static auto* current =
      new std::atomic<std::shared_ptr<const Registry>>(std::make_shared<const Registry>());
  return *current;
}

// The pool's connect routine: dial the entry's address and log a failure.
ConnectionPool::Dialer EntryDialer(PoolAddress entry) {
  return [entry = std::move(entry)](std::string* error) -> ContextPtr {
    ContextPtr context;
    if (entry.addr) {
      context = DialTcp(*entry.addr, error);
    } else {
      *error = "pool entry \"" + entry.code + "\" has no address";
    }
    if (context == nullptr) {
      common::LogLine("redis addr [" + entry.addr.value_or("") + "] init error:[" + *error + "]");
    }
    return context;
  };
}

// A write to a connection the server has dropped raises SIGPIPE, whose default
// action ends the process. Blocking it on this thread while the command runs,
// and taking away any that came, keeps a dropped cache connection an error.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&sigpipe_);
    sigaddset(&sigpipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &sigpipe_, &previous_);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeBlock() {
    if (!was_pending_) {
      const timespec no_wait{};
      while (sigtimedwait(&sigpipe_, nullptr, &no_wait) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t sigpipe_;
  sigset_t previous_;
  bool was_pending_ = false;
};

struct ReplyDeleter {
  void operator()(redisReply* reply) const { freeReplyObject(reply); }
};

std::string ContextError(const redisContext* context) {
  return context->errstr[0] != '\0' ? context->errstr : "no reply";
}

// Sends what the context has buffered, suspending the calling task while the
// socket is full; false on an I/O error.
bool Flush(redisContext* context) {
  for (int done = 0; !done;) {
    {
      // Never across a suspension: other tasks share this thread's mask.
      SigpipeBlock sigpipe_block;
      if (redisBufferWrite(context, &done) == REDIS_ERR) return false;
    }
    if (!done) task::WaitFd(context->fd, POLLOUT);
  }
  return true;
}

// Runs DEL with the keys as separate arguments; the error text, or empty.
// There is no time limit: the cache's own answer decides.
std::string RunDel(redisContext* context, const std::vector<std::string>& keys) {
  std::vector<const char*> argv{"DEL"};
  std::vector<size_t> lengths{3};
  for (const std::string& key : keys) {
    argv.push_back(key.data());
    lengths.push_back(key.size());
  }
  if (redisAppendCommandArgv(context, static_cast<int>(argv.size()), argv.data(), lengths.data()) !=
          REDIS_OK ||
      !Flush(context)) {
    return ContextError(context);
  }
  void* answer = nullptr;
  for (;;) {
    if (redisGetReply(context, &answer) != REDIS_OK) return ContextError(context);
    if (answer != nullptr) break;
    task::WaitFd(context->fd, POLLIN);
    if (redisBufferRead(context) != REDIS_OK) return ContextError(context);
  }
  std::unique_ptr<redisReply, ReplyDeleter> reply(static_cast<redisReply*>(answer));
  if (reply->type == REDIS_REPLY_ERROR) return std::string(reply->str, reply->len);
  return "";
}

}  // namespace

std::shared_ptr<const Registry> RedisPool() { return Current().load(); }

void InitRedisBySize(std::string_view addrs, int maxSize, int maxIdle, int timeoutSeconds) {
  auto registry = std::make_shared<Registry>();
  const PoolSettings settings{.max_active = maxSize,
                              .max_idle = maxIdle,
                              .idle_timeout = std::chrono::seconds(timeoutSeconds)};
  for (PoolAddress& entry : ParseAddrs(addrs)) {
    std::string code = entry.code;
    (*registry)[std::move(code)] =
        std::make_shared<ConnectionPool>(settings, EntryDialer(std::move(entry)));
  }
  Current().store(std::move(registry));
}

bool Del(std::string_view code, const std::vector<std::string>& keys) {
  return Catch(false, [&] {
    const std::shared_ptr<const Registry> registry = RedisPool();
    const auto pool = registry->find(code);
    if (pool == registry->end()) {
      common::Raise("no redis pool is registered under the code \"" + std::string(code) + "\"");
    }
    std::string error;
    if (PooledConnection connection = pool->second->Get(&error)) {
      error = RunDel(connection.get(), keys);
    }
    if (!error.empty()) {
      common::LogLine("redisutil-DELError " + error);
      return false;
    }
    return true;
  });
}

std::map<std::string, PoolStats, std::less<>> RedisPoolStats() {
  std::map<std::string, PoolStats, std::less<>> stats;
  for (const auto& [code, pool] : *RedisPool()) stats[code] = pool->Stats();
  return stats;
}

}  // namespace corvex::redis
