// A gRPC client that speaks raw bytes, so tests can send what no generated
// stub would (undecodable requests, unknown paths, capitalised method names)
// and see the exact bytes of an answer.
//
// Calls wait for the server to be ready (up to their deadline), so a test can
// call right after starting a server without polling. Thread-safe.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/support/status.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace corvex::testing {

struct RawReply {
  grpc::StatusCode code = grpc::StatusCode::UNKNOWN;
  std::string message;
  std::string bytes;  // the response message, when code is OK
};

class RawClient {
 public:
  explicit RawClient(const std::string& target);

  // One unary call to path ("/Service/method"); a zero deadline sends none.
  RawReply Call(const std::string& path, const std::string& request,
                const std::multimap<std::string, std::string>& metadata = {},
                std::chrono::milliseconds deadline = std::chrono::seconds(20)) const;

  // A bidirectional stream that sends requests, closes its side and reads
  // every answer (server reflection is such a call).
  RawReply Stream(const std::string& path, const std::vector<std::string>& requests,
                  std::vector<std::string>* answers) const;

  // The serving status that grpc.health.v1.Health/Check reports for service:
  // 1 SERVING, 2 NOT_SERVING; -1 when the call fails.
  int HealthStatus(const std::string& service) const;

 private:
  std::shared_ptr<grpc::Channel> channel_;
};

}  // namespace corvex::testing
