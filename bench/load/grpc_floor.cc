// corvex_grpc_floor: a bare gRPC C++ server that answers Corvex's methods with
// fixed responses, without our framework, stores or interceptors. It is the
// floor the service's throughput is compared against: what gRPC alone costs.
//
//   corvex_grpc_floor --listen 127.0.0.1:18080 --responses FILE
//
// The responses file holds one line a method: METHOD JSON (the response).
#include <google/protobuf/util/json_util.h>
#include <grpcpp/grpcpp.h>
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "rpc/pb/corvex.grpc.pb.h"

namespace {

class FloorService final : public Corvex::CallbackService {
 public:
  BuyProductListResp buy;
  UsePersonListResp use;
  AddUsePersonResp add, del;

  grpc::ServerUnaryReactor* buyProductList(grpc::CallbackServerContext* ctx,
                                           const BuyProductListReq*,
                                           BuyProductListResp* out) override {
    *out = buy;
    return Finish(ctx);
  }
  grpc::ServerUnaryReactor* usePersonList(grpc::CallbackServerContext* ctx, const UsePersonListReq*,
                                          UsePersonListResp* out) override {
    *out = use;
    return Finish(ctx);
  }
  grpc::ServerUnaryReactor* addUsePerson(grpc::CallbackServerContext* ctx, const AddUsePersonReq*,
                                         AddUsePersonResp* out) override {
    *out = add;
    return Finish(ctx);
  }
  grpc::ServerUnaryReactor* delUsePerson(grpc::CallbackServerContext* ctx, const DelUsePersonReq*,
                                         AddUsePersonResp* out) override {
    *out = del;
    return Finish(ctx);
  }

 private:
  static grpc::ServerUnaryReactor* Finish(grpc::CallbackServerContext* ctx) {
    auto* reactor = ctx->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }
};

bool LoadResponses(const std::string& file, FloorService& service) {
  std::ifstream in(file);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string method, json;
    fields >> method;
    std::getline(fields, json);
    google::protobuf::Message* target = nullptr;
    if (method == "buyProductList") target = &service.buy;
    if (method == "usePersonList") target = &service.use;
    if (method == "addUsePerson") target = &service.add;
    if (method == "delUsePerson") target = &service.del;
    if (target == nullptr || !google::protobuf::util::JsonStringToMessage(json, target).ok()) {
      std::fprintf(stderr, "bad responses line: %s\n", line.c_str());
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:18080", responses;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--listen") listen = argv[i + 1];
    if (key == "--responses") responses = argv[i + 1];
  }
  FloorService service;
  if (!responses.empty() && !LoadResponses(responses, service)) return 2;

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  grpc::ServerBuilder builder;
  builder.AddListeningPort(listen, grpc::InsecureServerCredentials());
  builder.RegisterService(&service);
  auto server = builder.BuildAndStart();
  if (!server) {
    std::fprintf(stderr, "cannot listen on %s\n", listen.c_str());
    return 2;
  }
  std::printf("floor serving at %s\n", listen.c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  server->Shutdown();
  return 0;
}
