#include "lib/common/testing/unused_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace corvex::common::testing {
namespace {

// Binds a new TCP socket to a loopback port of the kernel's choosing; returns
// the socket and stores the port.
int BindLoopback(int* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("no socket for a loopback port");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    throw std::runtime_error("no free port");
  }
  *port = ntohs(address.sin_port);
  return fd;
}

}  // namespace

UnusedPort::UnusedPort() { fd_ = BindLoopback(&port_); }

UnusedPort::~UnusedPort() { ::close(fd_); }

std::string UnusedPort::Address() const { return "127.0.0.1:" + std::to_string(port_); }

int FreePort() {
  int port = 0;
  ::close(BindLoopback(&port));
  return port;
}

}  // namespace corvex::common::testing
