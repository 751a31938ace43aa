// corvex_framework_floor: the service's RPC framework answering from memory.
//
// Builds the server exactly as the service's entry point does (MustNewServer
// from the framework keys of a configuration file, so the same interceptors
// in the same order, the same task loops and time-out) and registers a
// "Corvex" service whose four methods answer every request with the response
// the real service gave to it (responses.h), without touching any store. Set
// beside corvex_grpc_floor (bare gRPC, same answers), it measures what the
// framework itself costs per call.
//
//   corvex_framework_floor --config FILE --listen 127.0.0.1:PORT --responses FILE
//
// The metrics endpoint of the configuration is left out (the metrics
// interceptor still runs), so that the floor may run beside the service.
// Serves until SIGTERM.
#include <memory>
#include <string>
#include <utility>

#include "bench/load/responses.h"
#include "framework/config/loader.h"
#include "framework/config/settings.h"
#include "framework/server/termination.h"
#include "framework/startup/make_server.h"

namespace {

namespace fw = corvex::framework;
using corvex::bench::CannedResponses;

template <class Req>
fw::MethodDesc Method(const std::string& name, const CannedResponses& canned) {
  fw::MethodDesc method;
  method.name = name;
  method.label =
      "/Corvex/" + std::string(1, static_cast<char>(name[0] - 'a' + 'A')) + name.substr(1);
  method.request_prototype = &Req::default_instance();
  method.handler = [name, &canned](fw::Call& call) {
    // A fresh message per call, as the service's operations make one.
    std::unique_ptr<google::protobuf::Message> response = corvex::bench::NewResponse(name);
    if (const google::protobuf::Message* answer = canned.Find(name, call.request())) {
      response->CopyFrom(*answer);
    }
    call.set_response(std::move(response));
    return grpc::Status::OK;
  };
  return method;
}

}  // namespace

int main(int argc, char** argv) {
  fw::BlockTerminationSignal();
  std::string config_file, listen, responses;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--config") config_file = argv[i + 1];
    if (key == "--listen") listen = argv[i + 1];
    if (key == "--responses") responses = argv[i + 1];
  }
  if (config_file.empty() || listen.empty()) {
    std::fprintf(stderr,
                 "usage: corvex_framework_floor --config FILE --listen H:P [--responses FILE]\n");
    return 2;
  }
  fw::config::ServerSettings settings;
  if (auto failure =
          fw::config::LoadFile(config_file, fw::config::ServerSettingsSchema(), settings)) {
    std::fprintf(stderr, "config %s: %s\n", config_file.c_str(), failure->c_str());
    return 2;
  }
  settings.ListenOn = listen;
  settings.Prometheus.Host.clear();
  settings.Etcd.Hosts.clear();

  static CannedResponses canned;
  std::string error;
  if (!responses.empty() && !canned.Load(responses, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }
  fw::ServiceDesc desc;
  desc.service_name = "Corvex";
  desc.metadata = "corvex.proto";
  desc.methods.push_back(Method<BuyProductListReq>("buyProductList", canned));
  desc.methods.push_back(Method<UsePersonListReq>("usePersonList", canned));
  desc.methods.push_back(Method<AddUsePersonReq>("addUsePerson", canned));
  desc.methods.push_back(Method<DelUsePersonReq>("delUsePerson", canned));

  auto server = fw::MustNewServer(
      settings, [desc](fw::RpcServer& rpc_server) { rpc_server.RegisterService(desc); });
  std::printf("framework floor serving at %s\n", listen.c_str());
  std::fflush(stdout);
  return server->Start();
}
