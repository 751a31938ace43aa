// The pool address list of the cache set-up: "code=host:port,code=host:port".
//
// Entries are split at every ",", each entry at every "="; the first part is
// the pool code, the second the server address, further parts are ignored.
// Nothing is trimmed and nothing is dropped: an empty text is one entry with
// the empty code, and an entry without "=" has no address (its pool can never
// connect). Pure; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvex::redis {

struct PoolAddress {
  std::string code;
  std::optional<std::string> addr;  // absent when the entry has no "="

  friend bool operator==(const PoolAddress&, const PoolAddress&) = default;
};

std::vector<PoolAddress> ParseAddrs(std::string_view addrs);

}  // namespace corvex::redis
