#include "framework/observability/metrics_server.h"

#include <httplib.h>

#include <chrono>

namespace corvex::framework::observability {

std::pair<std::unique_ptr<MetricsServer>, std::string> MetricsServer::Start(
    const std::string& host, int port, const std::string& path, MetricsRegistry& registry) {
  auto http = std::make_unique<httplib::Server>();
  // The library's default adds SO_REUSEPORT, which would let a second process
  // share a taken port silently; a taken port must be an error.
  http->set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  const std::string served_path = path.empty() ? "/metrics" : path;
  http->Get(served_path, [&registry](const httplib::Request&, httplib::Response& response) {
    response.set_content(registry.Render(), "text/plain; version=0.0.4; charset=utf-8");
  });
  const int bound = port == 0                        ? http->bind_to_any_port(host)
                    : http->bind_to_port(host, port) ? port
                                                     : -1;
  if (bound < 0) {
    return {nullptr, "metrics endpoint: cannot listen on " + host + ":" + std::to_string(port)};
  }
  std::unique_ptr<MetricsServer> server(new MetricsServer(std::move(http), bound));
  return {std::move(server), ""};
}

MetricsServer::MetricsServer(std::unique_ptr<httplib::Server> http, int port)
    : http_(std::move(http)), port_(port) {
  serving_ = std::thread([this] { http_->listen_after_bind(); });
  // stop() does nothing until the loop runs, so a quick destruction would hang.
  while (!http_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

MetricsServer::~MetricsServer() {
  http_->stop();
  if (serving_.joinable()) serving_.join();
}

}  // namespace corvex::framework::observability
