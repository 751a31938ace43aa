// Loopback ports for tests of what happens when a server is down, and for
// servers a test starts itself.
#pragma once

#include <string>

namespace corvex::common::testing {

// A loopback TCP port held bound but never listening while the object lives:
// connections to it are refused, as by a server that is down, and no other
// process can take the port meanwhile. Throws std::runtime_error when no port
// can be bound. Not copyable; owns its socket.
class UnusedPort {
 public:
  UnusedPort();
  ~UnusedPort();
  UnusedPort(const UnusedPort&) = delete;
  UnusedPort& operator=(const UnusedPort&) = delete;

  int port() const { return port_; }
  // "127.0.0.1:<port>".
  std::string Address() const;

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A port on 127.0.0.1 that nobody listened on a moment ago, for a server the
// test is about to start. Throws std::runtime_error when none can be had.
int FreePort();

}  // namespace corvex::common::testing
