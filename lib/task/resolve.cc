#include "lib/task/resolve.h"

#include <system_error>

#include "lib/task/blocking_pool.h"
#include "lib/task/task.h"

namespace corvex::task {
namespace {

// A few threads are plenty: a lookup is short unless the resolver hangs, and
// then more threads would only hang too. Never destroyed: lookups may run
// while the process ends.
BlockingPool& LookupThreads() {
  static auto* pool = new BlockingPool(4);
  return *pool;
}

Resolved Lookup(const std::string& host, const std::string& service, const addrinfo& hints) {
  Resolved resolved;
  addrinfo* found = nullptr;
  resolved.code = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (resolved.code == 0) {
    resolved.addresses.reset(found);
  } else {
    resolved.error = gai_strerror(resolved.code);
  }
  return resolved;
}

}  // namespace

Resolved ResolveHost(const std::string& host, const std::string& service, const addrinfo& hints) {
  addrinfo numeric_hints = hints;
  numeric_hints.ai_flags |= AI_NUMERICHOST;
  // A numeric address is only parsed, which never blocks.
  Resolved numeric = Lookup(host, service, numeric_hints);
  if (numeric.code != EAI_NONAME) return numeric;
  if (!InTask()) return Lookup(host, service, hints);
  try {
    return LookupThreads().Run([&] { return Lookup(host, service, hints); });
  } catch (const std::system_error& error) {
    Resolved refused;
    refused.code = EAI_SYSTEM;
    refused.error = error.what();
    return refused;
  }
}

std::string NumericHost(const sockaddr* address, socklen_t length) {
  char text[NI_MAXHOST];
  if (getnameinfo(address, length, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) return "";
  return text;
}

}  // namespace corvex::task
