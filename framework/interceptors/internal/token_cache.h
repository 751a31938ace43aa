// Tokens looked up in the credential store, kept for a while so that a call
// costs no store round trip; and the comparison of a caller's token.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace corvex::framework::interceptors::internal {

// Whether two tokens are equal, in time that depends on their lengths only,
// so the comparison does not tell an attacker how much of a guess was right.
bool TokensEqual(std::string_view expected, std::string_view given);

// Tokens by application name, each kept for `ttl` after it was looked up.
// Only tokens that were found are kept, so the size is bounded by the
// applications in the store, not by the names callers send.
//
// Thread-safe.
class TokenCache {
 public:
  using Clock = std::chrono::steady_clock;

  TokenCache(Clock::duration ttl, std::function<Clock::time_point()> now)
      : ttl_(ttl), now_(std::move(now)) {}

  std::optional<std::string> Find(std::string_view app);
  void Put(std::string_view app, std::string token);

 private:
  struct Entry {
    std::string token;
    Clock::time_point expires;
  };

  Clock::time_point Now() const { return now_ ? now_() : Clock::now(); }

  const Clock::duration ttl_;
  const std::function<Clock::time_point()> now_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;  // Guarded by mu_.
};

}  // namespace corvex::framework::interceptors::internal
