// The listening socket and the thread that accepts on it.
//
// Accepting is the one blocking wait left on a thread of its own: a task
// spawned from outside the loops goes to the next loop in turn, which spreads
// the connections over the cores, where an accepting task would keep them all
// on its own loop.
//
// Thread safety: Listen, Start and Stop from one thread.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace corvex::framework::internal {

class Listener {
 public:
  Listener() = default;
  ~Listener() { Stop(); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Listens on host:port (an empty host: every interface; port 0: any free
  // one); the port bound, or 0 when listening failed, with why in `error`:
  // "listen tcp 127.0.0.1:8080: bind: address already in use" and the like.
  int Listen(std::string_view listen_on, std::string* error);

  // Accepts until Stop, handing each connection's non-blocking socket to
  // `serve` on the accepting thread (which must take it over quickly).
  void Start(std::function<void(int fd)> serve);

  // Accepts no more connections; those accepted stay.
  void Stop();

 private:
  void Accept();

  int fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::function<void(int fd)> serve_;
  std::thread acceptor_;
};

}  // namespace corvex::framework::internal
