// Reads one field of a Redis hash, from a single node or from a cluster
// (following MOVED and ASK redirects), over plain TCP or TLS, with AUTH.
//
// Keeps a few idle connections per server address for reuse; a connection
// that failed in any way is closed, never reused. No error text it produces
// contains the password or a field's value.
//
// Thread-safe. HGet suspends the calling task while it connects and the
// server answers, within io_timeout.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "framework/interceptors/internal/redis_connection.h"

namespace corvex::framework::interceptors::internal {

struct HashLookup {
  enum class Outcome { kFound, kMissing, kFailed };
  Outcome outcome = Outcome::kFailed;
  std::string value;  // the field's value when kFound, the reason when kFailed
};

class RedisHashReader {
 public:
  struct Options {
    std::string host;  // for a cluster: seed addresses separated by commas
    bool cluster = false;
    std::string pass;
    bool tls = false;
    bool tls_verify = false;
    std::chrono::milliseconds io_timeout{1000};
  };

  explicit RedisHashReader(Options options);

  // HGET key field, all of it within io_timeout.
  HashLookup HGet(std::string_view key, std::string_view field);

 private:
  using Clock = RedisConnection::Clock;

  // Sends request to address and reads `count` replies. A reused connection
  // that fails (the server may have closed it while idle) is retried once on
  // a fresh one.
  bool Exchange(const std::string& address, std::string_view request, std::size_t count,
                Clock::time_point deadline, std::vector<Reply>* replies, std::string* error);
  std::unique_ptr<RedisConnection> Connect(const std::string& address, Clock::time_point deadline,
                                           std::string* error);
  std::unique_ptr<RedisConnection> TakeIdle(const std::string& address);
  void GiveBack(const std::string& address, std::unique_ptr<RedisConnection> connection);
  std::string OwnerOf(uint16_t slot);
  void SetOwner(uint16_t slot, const std::string& address);

  const Options options_;
  const std::vector<std::string> seeds_;
  SslContext tls_;         // null without TLS, or when it could not be made
  std::string tls_error_;  // why tls_ is null when TLS was asked for

  std::mutex mu_;
  std::map<std::string, std::vector<std::unique_ptr<RedisConnection>>> idle_;  // Guarded by mu_.
  std::map<uint16_t, std::string> slot_owner_;  // Guarded by mu_. Learned from MOVED.
};

}  // namespace corvex::framework::interceptors::internal
