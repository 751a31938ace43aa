// An RpcServer serving on a free port of 127.0.0.1, from a thread of its
// own, for the length of a test.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "framework/server/server.h"

namespace corvex::testing {

class RunningServer {
 public:
  // `options` gets the address and leaves SIGTERM alone; `configure`
  // registers the services before the server starts.
  RunningServer(framework::RpcServerOptions options,
                const std::function<void(framework::RpcServer&)>& configure) {
    options.listen_on = "127.0.0.1:0";
    options.handle_sigterm = false;
    if (options.name.empty()) options.name = "test";
    server_ = std::make_unique<framework::RpcServer>(std::move(options));
    configure(*server_);
    runner_ = std::thread([this] { status_ = server_->Start(); });
    port_ = server_->WaitUntilServing();
  }
  ~RunningServer() { Stop(); }
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;

  framework::RpcServer& server() { return *server_; }
  int port() const { return port_; }
  std::string target() const { return "127.0.0.1:" + std::to_string(port_); }

  // Stops gracefully; Start's status.
  int Stop() {
    if (runner_.joinable()) {
      server_->Shutdown();
      runner_.join();
    }
    return status_;
  }

 private:
  std::unique_ptr<framework::RpcServer> server_;
  std::thread runner_;
  int status_ = -1;
  int port_ = 0;
};

}  // namespace corvex::testing
