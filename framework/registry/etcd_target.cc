/*
 * Splits an etcd target into key and hosts, checking the key first; the first bad part ends the
 * parse with a reason in `error`.
 */
#include "framework/registry/etcd_target.h"

namespace corvex::framework::registry {
namespace {

constexpr std::string_view kScheme = "etcd://";

// Looks at the last colon: at least one character must stand before it, and one or more digits,
// nothing else, after it.
bool IsHostPort(std::string_view host) {
  const size_t colon = host.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == host.size()) return false;
  for (char c : host.substr(colon + 1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

bool IsEtcdTarget(std::string_view target) { return target.substr(0, kScheme.size()) == kScheme; }

std::optional<EtcdTarget> ParseEtcdTarget(std::string_view target, std::string* error) {
  if (!IsEtcdTarget(target)) {
    *error = "target must start with etcd://";
    return std::nullopt;
  }
  std::string_view rest = target.substr(kScheme.size());
  // Only the first slash divides hosts from key, so "a:1/svc/corvex/" gives the key "svc/corvex".
  const size_t slash = rest.find('/');
  std::string_view key = slash == std::string_view::npos ? "" : rest.substr(slash + 1);
  while (!key.empty() && key.back() == '/') key.remove_suffix(1);
  if (key.empty()) {
    *error = "etcd target names no key: etcd://HOST:PORT[,HOST:PORT...]/KEY";
    return std::nullopt;
  }
  EtcdTarget parsed;
  parsed.key = std::string(key);
  // Without a slash the key was empty and the parse has already returned, so `slash` is a real
  // position here.
  std::string_view hosts = rest.substr(0, slash);
  while (true) {
    const size_t comma = hosts.find(',');
    const std::string_view host = hosts.substr(0, comma);
    // Empty pieces fail too, as between the commas of "a:1,,b:2" or after a trailing comma.
    if (!IsHostPort(host)) {
      *error = "etcd target has a host without a port: \"" + std::string(host) + "\"";
      return std::nullopt;
    }
    parsed.hosts.emplace_back(host);
    if (comma == std::string_view::npos) break;
    hosts.remove_prefix(comma + 1);
  }
  return parsed;
}

}  // namespace corvex::framework::registry
