// corvex_call: calls one method of a running Corvex with a JSON request and
// prints the JSON response, for trying the service by hand.
//
//   corvex_call HOST:PORT METHOD '{"entId": 1}' [app token]
#include <google/protobuf/util/json_util.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "rpc/pb/corvex.pb.h"

namespace {

struct MethodTypes {
  std::unique_ptr<google::protobuf::Message> request;
  std::unique_ptr<google::protobuf::Message> response;
};

bool TypesOf(const std::string& method, MethodTypes& out) {
  if (method == "buyProductList") {
    out = {std::make_unique<BuyProductListReq>(), std::make_unique<BuyProductListResp>()};
  } else if (method == "usePersonList") {
    out = {std::make_unique<UsePersonListReq>(), std::make_unique<UsePersonListResp>()};
  } else if (method == "addUsePerson") {
    out = {std::make_unique<AddUsePersonReq>(), std::make_unique<AddUsePersonResp>()};
  } else if (method == "delUsePerson") {
    out = {std::make_unique<DelUsePersonReq>(), std::make_unique<AddUsePersonResp>()};
  } else {
    return false;
  }
  return true;
}

int Usage() {
  std::fprintf(stderr,
               "usage: corvex_call HOST:PORT METHOD JSON [APP TOKEN]\n"
               "methods: buyProductList usePersonList addUsePerson delUsePerson\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 6) return Usage();
  const std::string target = argv[1], method = argv[2], json = argv[3];
  MethodTypes types;
  if (!TypesOf(method, types)) return Usage();
  const auto parsed = google::protobuf::util::JsonStringToMessage(json, types.request.get());
  if (!parsed.ok()) {
    std::fprintf(stderr, "bad request JSON: %s\n", parsed.ToString().c_str());
    return 2;
  }

  const std::string wire = types.request->SerializeAsString();
  grpc::Slice slice(wire);
  grpc::ByteBuffer request(&slice, 1), response;
  grpc::GenericStub stub(grpc::CreateChannel(target, grpc::InsecureChannelCredentials()));
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  if (argc == 6) {
    context.AddMetadata("app", argv[4]);
    context.AddMetadata("token", argv[5]);
  }

  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  grpc::Status status;
  stub.UnaryCall(&context, "/Corvex/" + method, grpc::StubOptions(), &request, &response,
                 [&](grpc::Status s) {
                   std::lock_guard<std::mutex> lock(mu);
                   status = std::move(s);
                   done = true;
                   cv.notify_one();
                 });
  std::unique_lock<std::mutex> lock(mu);
  cv.wait(lock, [&] { return done; });

  if (!status.ok()) {
    std::fprintf(stderr, "code %d: %s\n", static_cast<int>(status.error_code()),
                 status.error_message().c_str());
    return 1;
  }
  std::vector<grpc::Slice> slices;
  (void)response.Dump(&slices);
  std::string bytes;
  for (const auto& s : slices) bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
  types.response->ParseFromString(bytes);
  std::string out;
  google::protobuf::util::JsonPrintOptions options;
  options.add_whitespace = true;
  options.always_print_primitive_fields = true;
  (void)google::protobuf::util::MessageToJsonString(*types.response, &out, options);
  std::cout << out << std::flush;
  return 0;
}
