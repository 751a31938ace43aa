#include "framework/startup/make_server.h"

#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "framework/log/stderr_line.h"
#include "framework/startup/interceptor_list.h"
#include "framework/startup/service_setup.h"

namespace corvex::framework {
namespace {

[[noreturn]] void ExitWith(const std::string& error) {
  log::WriteStderrLine(error);
  std::exit(1);
}

std::unique_ptr<RpcServer> NewServer(const config::ServerSettings& c,
                                     std::function<void(RpcServer&)> register_fn) {
  if (c.Auth) {
    // The credential store is not contacted here; only its description is checked.
    if (auto error = interceptors::CheckAuthOptions(AuthOptionsOf(c))) ExitWith(*error);
  }
  RpcServerOptions options;
  options.listen_on = c.ListenOn;
  options.health = c.Health;
  options.name = c.Name;
  // Development tools list and call the service through reflection.
  options.reflection = c.Mode == "dev" || c.Mode == "test";
  // The chain needs the tracing and statistics interceptors, so the service
  // is set up before the server that runs the chain is made.
  Observers observers;
  if (auto error = SetUpService(c, observers)) ExitWith(*error);
  options.interceptors = BuildInterceptors(c, observers.interceptors);

  auto server = std::make_unique<RpcServer>(std::move(options));
  server->SetRegistrar(std::move(register_fn));
  AttachService(c, observers, *server);
  return server;
}

}  // namespace

std::unique_ptr<RpcServer> MustNewServer(const config::ServerSettings& c,
                                         std::function<void(RpcServer&)> register_fn) {
  try {
    return NewServer(c, std::move(register_fn));
  } catch (const std::exception& e) {
    ExitWith(e.what());
  }
}

}  // namespace corvex::framework
