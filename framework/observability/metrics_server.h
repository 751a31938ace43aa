// The HTTP endpoint that Prometheus scrapes.
//
// Serves MetricsRegistry::Render() at Host:Port + Path from a thread of its
// own; any other path answers 404. The server stops when destroyed.
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "framework/observability/metrics_registry.h"

namespace httplib {
class Server;
}

namespace corvex::framework::observability {

class MetricsServer {
 public:
  // Binds and starts serving, or returns why it cannot (port taken, bad host).
  // Port 0 binds a free port (see port()). `registry` must outlive the server.
  static std::pair<std::unique_ptr<MetricsServer>, std::string> Start(const std::string& host,
                                                                      int port,
                                                                      const std::string& path,
                                                                      MetricsRegistry& registry);
  ~MetricsServer();

  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  int port() const { return port_; }

 private:
  MetricsServer(std::unique_ptr<httplib::Server> http, int port);

  std::unique_ptr<httplib::Server> http_;
  const int port_;
  std::thread serving_;
};

}  // namespace corvex::framework::observability
