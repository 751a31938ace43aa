/*
 * Compares tokens without an early exit, and keeps them in a mutex-guarded map where expiry is
 * checked only when Find asks for that app.
 */
#include "framework/interceptors/internal/token_cache.h"

#include <algorithm>

namespace corvex::framework::interceptors::internal {

bool TokensEqual(std::string_view expected, std::string_view given) {
  const std::size_t length = std::max(expected.size(), given.size());
  // Missing bytes read as 0 below, so without this "a" would equal "a\0".
  unsigned difference = expected.size() != given.size() ? 1 : 0;
  for (std::size_t i = 0; i < length; ++i) {
    const unsigned char a = i < expected.size() ? static_cast<unsigned char>(expected[i]) : 0;
    const unsigned char b = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    difference |= static_cast<unsigned>(a ^ b);
  }
  return difference == 0;
}

std::optional<std::string> TokenCache::Find(std::string_view app) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(std::string(app));
  if (it == entries_.end()) return std::nullopt;
  // The expiry instant itself already counts as expired.
  if (Now() >= it->second.expires) {
    entries_.erase(it);
    return std::nullopt;
  }
  return it->second.token;
}

void TokenCache::Put(std::string_view app, std::string token) {
  std::lock_guard<std::mutex> lock(mu_);
  // A repeated Put replaces the token and starts its ttl again.
  entries_[std::string(app)] = Entry{std::move(token), Now() + ttl_};
}

}  // namespace corvex::framework::interceptors::internal
