/*
 * Goes through the steps of listening once, on a socket of its own, and turns the first step that
 * fails into one line of text. The socket is closed again before the text is returned, so the
 * attempt leaves nothing bound.
 */
#include "framework/server/internal/listen_address.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>

namespace corvex::framework::internal {
namespace {

// Lowers the first letter so that the text reads on after a prefix: "Address already in use"
// becomes "address already in use".
std::string ErrnoText(int error) {
  std::string text = std::strerror(error);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

struct AddrInfoFree {
  void operator()(addrinfo* info) const { freeaddrinfo(info); }
};

}  // namespace

std::string DescribeListenFailure(std::string_view listen_on) {
  const std::string prefix = "listen tcp " + std::string(listen_on) + ": ";
  // The last colon is the one before the port, so "[::1]:8080" splits into "[::1]" and "8080"; the
  // brackets come off below.
  const auto colon = listen_on.rfind(':');
  if (colon == std::string_view::npos) {
    return "listen tcp: address " + std::string(listen_on) + ": missing port in address";
  }
  std::string host(listen_on.substr(0, colon));
  const std::string port(listen_on.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) return prefix + "lookup " + host + ": " + gai_strerror(rc);
  std::unique_ptr<addrinfo, AddrInfoFree> addresses(found);

  const int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
  if (fd < 0) return prefix + "socket: " + ErrnoText(errno);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Stays the reason when bind and listen both succeed this time, for example because the port has
  // been freed meanwhile.
  std::string reason = "cannot listen";
  if (::bind(fd, found->ai_addr, found->ai_addrlen) != 0) {
    reason = "bind: " + ErrnoText(errno);
  } else if (::listen(fd, 1) != 0) {
    reason = "listen: " + ErrnoText(errno);
  }
  ::close(fd);
  return prefix + reason;
}

}  // namespace corvex::framework::internal
