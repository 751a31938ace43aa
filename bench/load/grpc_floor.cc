// corvex_grpc_floor: a bare gRPC C++ server that answers Corvex's methods with
// fixed responses, without our framework, stores or interceptors. It is the
// floor the service's throughput is compared against: what gRPC alone costs.
//
//   corvex_grpc_floor --listen 127.0.0.1:18080 --responses FILE [--hand-off-threads N]
//
// With --hand-off-threads the answers are made on a pool of N threads of our
// own instead of on gRPC's thread: the cost of that one hand-off alone.
//
// The responses file is the one corvex_load --capture writes (responses.h):
// each request of a mix is answered with what the service answered it.
#include <google/protobuf/util/json_util.h>
#include <grpcpp/grpcpp.h>
#include <signal.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/load/responses.h"
#include "rpc/pb/corvex.grpc.pb.h"

namespace {

using corvex::bench::CannedResponses;

// A fixed set of threads taking tasks from one queue: the hand-off that a
// server makes when it keeps store I/O off gRPC's threads.
class HandOff {
 public:
  explicit HandOff(int threads) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
  }
  ~HandOff() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    ready_.notify_all();
    for (auto& t : threads_) t.join();
  }
  void Submit(std::function<void()> task) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      tasks_.push_back(std::move(task));
    }
    ready_.notify_one();
  }

 private:
  void Work() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock<std::mutex> lock(mu_);
        ready_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;  // Guarded by mu_.
  bool stopping_ = false;                    // Guarded by mu_.
  std::vector<std::thread> threads_;
};

class FloorService final : public Corvex::CallbackService {
 public:
  FloorService(const CannedResponses& responses, HandOff* hand_off)
      : responses_(responses), hand_off_(hand_off) {}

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
  grpc::ServerUnaryReactor* delUsePerson(grpc::CallbackServerContext* ctx,
                                         const DelUsePersonReq* in,
                                         AddUsePersonResp* out) override {
    return Answer(ctx, "delUsePerson", *in, out);
  }

 private:
  grpc::ServerUnaryReactor* Answer(grpc::CallbackServerContext* ctx, const char* method,
                                   const google::protobuf::Message& request,
                                   google::protobuf::Message* out) {
    const google::protobuf::Message* canned = responses_.Find(method, request);
    auto* reactor = ctx->DefaultReactor();
    if (hand_off_ == nullptr) {
      if (canned != nullptr) out->CopyFrom(*canned);
      reactor->Finish(grpc::Status::OK);
    } else {
      hand_off_->Submit([canned, out, reactor] {
        if (canned != nullptr) out->CopyFrom(*canned);
        reactor->Finish(grpc::Status::OK);
      });
    }
    return reactor;
  }

  const CannedResponses& responses_;
  HandOff* const hand_off_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:18080", responses;
  int hand_off_threads = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--listen") listen = argv[i + 1];
    if (key == "--responses") responses = argv[i + 1];
    if (key == "--hand-off-threads") hand_off_threads = std::atoi(argv[i + 1]);
  }
  CannedResponses canned;
  std::string error;
  if (!responses.empty() && !canned.Load(responses, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }
  std::unique_ptr<HandOff> hand_off;
  if (hand_off_threads > 0) hand_off = std::make_unique<HandOff>(hand_off_threads);
  FloorService service(canned, hand_off.get());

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
