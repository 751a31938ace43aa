#include "framework/server/internal/http2/listener.h"

#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <utility>

#include "framework/log/log.h"

namespace corvex::framework::internal {
namespace {

struct AddrInfoFree {
  void operator()(addrinfo* info) const { freeaddrinfo(info); }
};

// As Go's net package words it, which operators' tooling has long matched:
// "bind: address already in use".
std::string ErrnoText(int error) {
  std::string text = std::strerror(error);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

int Port(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  }
  return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

}  // namespace

int Listener::Listen(std::string_view listen_on, std::string* error) {
  const std::string prefix = "listen tcp " + std::string(listen_on) + ": ";
  const auto colon = listen_on.rfind(':');
  if (colon == std::string_view::npos) {
    *error = "listen tcp: address " + std::string(listen_on) + ": missing port in address";
    return 0;
  }
  const std::string written_host(listen_on.substr(0, colon));
  std::string host = written_host;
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
  if (const int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    *error = prefix + "lookup " + written_host + ": " + gai_strerror(rc);
    return 0;
  }
  std::unique_ptr<addrinfo, AddrInfoFree> addresses(found);

  const int fd = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = prefix + "socket: " + ErrnoText(errno);
    return 0;
  }
  // Lets a restarted service bind while the old one's connections linger in
  // TIME_WAIT; a port another process listens on still fails.
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  const char* step = nullptr;
  if (bind(fd, found->ai_addr, found->ai_addrlen) != 0) {
    step = "bind: ";
  } else if (listen(fd, SOMAXCONN) != 0) {
    step = "listen: ";
  } else if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    step = "getsockname: ";
  }
  if (step != nullptr) {
    *error = prefix + step + ErrnoText(errno);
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
