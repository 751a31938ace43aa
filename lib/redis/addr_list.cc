/*
 * Parses the pool list by running one splitter twice, at commas and then at equal signs.
 */
#include "lib/redis/addr_list.h"

namespace corvex::redis {
namespace {

std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(separator, start);
    // For the last part `end` is npos, and the huge count makes substr take the rest. After a
    // trailing separator `start` equals the size, which gives an empty part.
    parts.push_back(text.substr(start, end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

}  // namespace

std::vector<PoolAddress> ParseAddrs(std::string_view addrs) {
  std::vector<PoolAddress> entries;
  for (std::string_view entry : Split(addrs, ',')) {
    const std::vector<std::string_view> parts = Split(entry, '=');
    // parts[0] exists even for an empty entry, since Split returns at least one part.
    PoolAddress address{.code = std::string(parts[0]), .addr = std::nullopt};
    if (parts.size() > 1) address.addr = std::string(parts[1]);
    entries.push_back(std::move(address));
  }
  return entries;
}

}  // namespace corvex::redis
