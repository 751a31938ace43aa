// The corvex binary as the end-to-end tests run it: one process on the real
// test stores (the relational store on an e2e database), a free port, and the
// caller side of calls that a test wants to cancel or watch.
//
// Each object belongs to the test thread that made it; the destructor kills a
// process that is still running (see ChildProcess).
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/byte_buffer.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framework/server/testing/raw_client.h"
#include "tests/support/child_process.h"
#include "tests/support/e2e_stores.h"
#include "tests/support/scratch.h"

namespace corvex::testing {

// A YAML configuration on the real test stores with the relational database
// `database`, followed by the extra top-level lines.
std::string E2eConfig(const std::string& listen_on, const std::string& database,
                      const std::string& mode, const std::string& extra);

struct E2eServiceOptions {
  std::string database = std::string(kE2eDatabase);
  std::string mode = std::string("dev");
  std::string extra = {};  // more top-level YAML lines
  // ListenOn; empty: "127.0.0.1:" and a free port. "%port%" is replaced by
  // the free port.
  std::string listen_on = {};
  std::vector<std::string> environment = {};  // NAME=value added for the process
  // Runs the process on one CPU, so that its CPU usage in per mille of the
  // CPUs it may use does not shrink with the size of the machine.
  bool one_cpu = false;
};

class E2eService {
 public:
  explicit E2eService(E2eServiceOptions options = {});

  ChildProcess& child() { return *child_; }
  // Where a client on this machine reaches the service.
  const std::string& target() const { return target_; }
  const std::string& listen_on() const { return listen_on_; }
  const TempDir& dir() const { return dir_; }
  RawClient& client() { return *client_; }

  // Waits for the start line; false when the process printed none.
  bool Started();

 private:
  TempDir dir_;
  std::string listen_on_;
  std::string target_;
  std::unique_ptr<ChildProcess> child_;
  std::unique_ptr<RawClient> client_;
};

// A unary call started at once and answered in the background, which the
// test may cancel while it is in flight.
class PendingCall {
 public:
  PendingCall(const std::string& target, const std::string& path, const std::string& request,
              std::chrono::milliseconds deadline = std::chrono::seconds(30));
  ~PendingCall();  // cancels and waits for the answer

  void Cancel() { context_.TryCancel(); }
  // The answer; the limit bounds the wait (code UNKNOWN, message "no answer"
  // when it passes).
  RawReply Wait(std::chrono::seconds limit = std::chrono::seconds(30));

 private:
  std::shared_ptr<grpc::Channel> channel_;
  grpc::ClientContext context_;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer response_;
  std::promise<grpc::Status> done_;
  std::shared_future<grpc::Status> answer_;
};

// grpc.health.v1.Health/Watch for the whole server, read on a thread of its
// own: the serving statuses it reports (1 SERVING, 2 NOT_SERVING).
class HealthWatch {
 public:
  explicit HealthWatch(const std::string& target);
  ~HealthWatch();  // cancels the stream

  // Waits until `status` has been reported; false when the stream ended or
  // the limit passed first.
  bool WaitFor(int status, std::chrono::seconds limit = std::chrono::seconds(20));
  // Waits until the stream has ended; its status code, or none when the
  // limit passed first.
  std::optional<grpc::StatusCode> WaitEnded(std::chrono::seconds limit = std::chrono::seconds(20));

 private:
  void Read();

  std::shared_ptr<grpc::Channel> channel_;
  grpc::ClientContext context_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<int> statuses_;                         // Guarded by mu_.
  bool ended_ = false;                                // Guarded by mu_.
  grpc::StatusCode end_code_ = grpc::StatusCode::OK;  // Guarded by mu_.
  std::thread reader_;
};

}  // namespace corvex::testing
