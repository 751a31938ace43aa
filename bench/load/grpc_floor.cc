// corvex_grpc_floor: a bare gRPC C++ server that answers Corvex's methods with
// fixed responses, without our framework, stores or interceptors. It is the
// floor the service's throughput is compared against: what gRPC alone costs.
//
//   corvex_grpc_floor --listen 127.0.0.1:18080 --responses FILE
//
// The responses file is the one corvex_load --capture writes (responses.h):
// each request of a mix is answered with what the service answered it.
#include <google/protobuf/util/json_util.h>
#include <grpcpp/grpcpp.h>
#include <signal.h>

#include <cstdio>
#include <memory>
#include <string>

#include "bench/load/responses.h"
#include "rpc/pb/corvex.grpc.pb.h"

namespace {

using corvex::bench::CannedResponses;

// Each override only names its method and hands its messages to Answer, so the calls differ in
// nothing but the lookup key and the message types.
class FloorService final : public Corvex::CallbackService {
 public:
  explicit FloorService(const CannedResponses& responses) : responses_(responses) {}

  grpc::ServerUnaryReactor* buyProductList(grpc::CallbackServerContext* ctx,
                                           const BuyProductListReq* in,
                                           BuyProductListResp* out) override {
    return Answer(ctx, "buyProductList", *in, out);
  }
  grpc::ServerUnaryReactor* usePersonList(grpc::CallbackServerContext* ctx,
                                          const UsePersonListReq* in,
                                          UsePersonListResp* out) override {
    return Answer(ctx, "usePersonList", *in, out);
  }
  grpc::ServerUnaryReactor* addUsePerson(grpc::CallbackServerContext* ctx,
                                         const AddUsePersonReq* in,
                                         AddUsePersonResp* out) override {
    return Answer(ctx, "addUsePerson", *in, out);
  }
  // delUsePerson answers with AddUsePersonResp, the type NewResponse builds for it; the two must
  // agree, since CopyFrom needs both messages to be of one type.
  grpc::ServerUnaryReactor* delUsePerson(grpc::CallbackServerContext* ctx,
                                         const DelUsePersonReq* in,
                                         AddUsePersonResp* out) override {
    return Answer(ctx, "delUsePerson", *in, out);
  }

 private:
  grpc::ServerUnaryReactor* Answer(grpc::CallbackServerContext* ctx, const char* method,
                                   const google::protobuf::Message& request,
                                   google::protobuf::Message* out) {
    // The lookup serializes the request on each call, so that cost is part of the floor.
    const google::protobuf::Message* canned = responses_.Find(method, request);
    auto* reactor = ctx->DefaultReactor();
    // Copied because the canned message is shared by concurrent calls. Without one, out stays
    // empty and the call still ends with OK.
    if (canned != nullptr) out->CopyFrom(*canned);
    // The answer must be complete before Finish, which may send it at once. The context owns the
    // default reactor, so nothing here deletes it.
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }

  // Not owned: main declares the responses before the service, so they outlive it.
  const CannedResponses& responses_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:18080", responses;
  // Arguments are read in pairs: with "--listen A --responses", argc is 4 and the loop stops at i
  // = 3, leaving responses empty.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--listen") listen = argv[i + 1];
    if (key == "--responses") responses = argv[i + 1];
  }
  CannedResponses canned;
  std::string error;
  // Loading ends before the server starts, so handlers can read the answers without a lock.
  if (!responses.empty() && !canned.Load(responses, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }
  FloorService service(canned);

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  // Blocked before gRPC starts its threads, which inherit the mask; otherwise SIGTERM could kill
  // the process instead of reaching sigwait.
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
  // Main blocks next, so a piped stdout would otherwise hold the line back from whoever waits for
  // it.
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  server->Shutdown();
  return 0;
}
