#include "framework/server/internal/listener.h"

#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <utility>

#include "framework/log/log.h"

namespace corvex::framework::internal {
namespace {

struct AddrInfoFree {
  void operator()(addrinfo* info) const { freeaddrinfo(info); }
};

int Port(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  }
  return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

}  // namespace

int Listener::Listen(std::string_view listen_on) {
  const auto colon = listen_on.rfind(':');
  if (colon == std::string_view::npos) return 0;
  std::string host(listen_on.substr(0, colon));
  const std::string port(listen_on.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // Every interface is IPv4's, as the service has always listened.
  if (host.empty()) host = "0.0.0.0";
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return 0;
  std::unique_ptr<addrinfo, AddrInfoFree> addresses(found);

  const int fd = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  // Lets a restarted service bind while the old one's connections linger in
  // TIME_WAIT; a port another process listens on still fails.
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  if (bind(fd, found->ai_addr, found->ai_addrlen) != 0 || listen(fd, SOMAXCONN) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    close(fd);
    return 0;
  }
  fd_ = fd;
  return Port(bound);
}

void Listener::Start(std::function<void(int fd)> serve) {
  serve_ = std::move(serve);
  acceptor_ = std::thread([this] { Accept(); });
}

void Listener::Accept() {
  for (;;) {
    const int fd = accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_.load()) return;  // Stop shut the socket down
      if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
      // Anything else (out of descriptors or memory, a network error the
      // kernel passes on) passes too: callers wait in the backlog while what
      // holds them ends, and trying again at once would spin. The acceptor
      // ends only with the server.
      log::Error(std::string("accept: ") + std::strerror(errno));
      usleep(10 * 1000);
      continue;
    }
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    serve_(fd);
  }
}

void Listener::Stop() {
  if (fd_ < 0) return;
  if (acceptor_.joinable()) {
    stopping_.store(true);
    // Wakes the blocked accept(2) with an error.
    shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
  }
  close(fd_);
  fd_ = -1;
}

}  // namespace corvex::framework::internal
