// Host-name lookups that never hold a loop thread.
//
// getaddrinfo(3) blocks its thread for as long as the resolver takes (seconds
// when a name server is slow or gone), so on a task a name is looked up on a
// thread of a small process-wide BlockingPool while the task suspends, and the
// loop goes on with its other tasks. A host that is already a numeric address
// is parsed where the caller runs, with no thread hop. Outside a task the
// lookup blocks the calling thread, like every wait of lib/task.
//
// Callers connect by the numeric addresses it gives (NumericHost), so that no
// client library resolves the name again on the loop.
//
// Thread-safe. Suspends the calling task.
#pragma once

#include <netdb.h>
#include <sys/socket.h>

#include <memory>
#include <string>

namespace corvex::task {

struct AddrInfoDeleter {
  void operator()(addrinfo* addresses) const { freeaddrinfo(addresses); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoDeleter>;

struct Resolved {
  AddrInfoPtr addresses;  // null when the lookup failed
  int code = 0;           // getaddrinfo's result; EAI_SYSTEM when no lookup could start
  std::string error;      // why it failed, empty on success
};

// getaddrinfo(host, service, hints).
Resolved ResolveHost(const std::string& host, const std::string& service, const addrinfo& hints);

// The address in numeric text form ("127.0.0.1", "::1"); empty when it has
// none.
std::string NumericHost(const sockaddr* address, socklen_t length);

}  // namespace corvex::task
