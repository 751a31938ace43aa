// corvex_call: calls one method of a running Corvex with a JSON request and
// prints the JSON response, for trying the service by hand.
//
//   corvex_call HOST:PORT METHOD '{"entId": 1}' [app token]
//   corvex_call etcd://HOST:PORT[,HOST:PORT...]/KEY METHOD '{"entId": 1}' [app token]
//   corvex_call --wire HOST:PORT METHOD '{"entId": 1}'
//
// With an etcd target the call goes to one of the instances registered under
// KEY; a listing that fails with UNAVAILABLE goes once more to another.
//
// --wire prints the response's bytes as received, in hex, instead of JSON:
// the interoperability suite (tests/interop/) compares them with other
// clients' byte for byte.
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
#include <string_view>

#include "framework/registry/etcd_target.h"
#include "framework/registry/instance_resolver.h"
#include "framework/registry/retry_elsewhere.h"
#include "rpc/pb/corvex.pb.h"
#include "tools/methods.h"

namespace {

// Holding both messages by their base class lets main parse, send and print without knowing the
// method's types.
struct MethodTypes {
  std::unique_ptr<google::protobuf::Message> request;
  std::unique_ptr<google::protobuf::Message> response;
};

// Returns false for an unknown method and leaves out untouched. delUsePerson is answered with
// AddUsePersonResp, as it has no response type of its own here. A method added here must also be
// named in the usage text.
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
               "usage: corvex_call [--wire] HOST:PORT|etcd://HOST:PORT[,HOST:PORT...]/KEY METHOD "
               "JSON [APP TOKEN]\n"
               "methods: buyProductList usePersonList addUsePerson delUsePerson\n");
  // Exit code 2 means the command line or JSON was wrong; 1 means the call itself failed.
  return 2;
}

struct Call {
  std::string path;
  std::string wire;  // the serialized request
  // Both point into argv, which outlives the call, and are set together; null app means no
  // metadata is sent.
  const char* app = nullptr;
  const char* token = nullptr;
  // An absolute time, so a second attempt shares the time left and gets no fresh ten seconds.
  std::chrono::system_clock::time_point deadline;
};

// Sends the serialized bytes through the generic stub and blocks until the callback has stored the
// status. The context, request and response must stay alive until then, which the wait ensures.
grpc::Status CallOnce(const std::shared_ptr<grpc::Channel>& channel, const Call& call,
                      grpc::ByteBuffer* response) {
  grpc::Slice slice(call.wire);
  grpc::ByteBuffer request(&slice, 1);
  grpc::GenericStub stub(channel);
  grpc::ClientContext context;
  context.set_deadline(call.deadline);
  if (call.app != nullptr) {
    context.AddMetadata("app", call.app);
    context.AddMetadata("token", call.token);
  }
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  grpc::Status status;
  stub.UnaryCall(&context, call.path, grpc::StubOptions(), &request, response, [&](grpc::Status s) {
    std::lock_guard<std::mutex> lock(mu);
    status = std::move(s);
    done = true;
    // Notifying under the lock keeps the waiter from returning and destroying cv while it is still
    // in use.
    cv.notify_one();
  });
  std::unique_lock<std::mutex> lock(mu);
  // The predicate covers a callback that finished before the wait began as well as spurious
  // wake-ups.
  cv.wait(lock, [&] { return done; });
  return status;
}

// The call on one of the instances registered under an etcd target.
grpc::Status CallRegistered(const std::string& target, const std::string& method, const Call& call,
                            grpc::ByteBuffer* response) {
  using corvex::framework::registry::InstanceResolver;
  std::string error;
  const auto etcd = corvex::framework::registry::ParseEtcdTarget(target, &error);
  if (!etcd) return {grpc::StatusCode::INVALID_ARGUMENT, error};
  auto [resolver, start_error] = InstanceResolver::Start(*etcd);
  if (!resolver) return {grpc::StatusCode::UNAVAILABLE, start_error};
  const std::string none = "no instance registered under " + etcd->key;
  // The outcome is not looked at, since Pick shows whether there is an instance. Time spent here
  // comes out of the call's ten seconds, because main fixed the deadline earlier.
  resolver->WaitForReady(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  auto instance = resolver->Pick();
  if (!instance) return {grpc::StatusCode::UNAVAILABLE, none};
  grpc::Status status = CallOnce(instance->channel, call, response);
  // Whether a second attempt is allowed depends on both the method being read-only and the status
  // of the first.
  if (corvex::framework::registry::MayRetryElsewhere(corvex::tools::IsReadOnly(method), status)) {
    // Handing over the first instance lets the resolver choose a different one. The second outcome
    // replaces the first, even when no instance is left.
    instance = resolver->Pick(instance.get());
    if (!instance) return {grpc::StatusCode::UNAVAILABLE, none};
    status = CallOnce(instance->channel, call, response);
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const bool wire = argc > 1 && std::string_view(argv[1]) == "--wire";
  // Drops the flag so that the positions below are the same with and without it.
  if (wire) {
    --argc;
    ++argv;
  }
  // Counts the program name: 4 is target, method and JSON, and 6 adds app and token. An app
  // without a token makes 5 and is refused.
  if (argc != 4 && argc != 6) return Usage();
  const std::string target = argv[1], method = argv[2], json = argv[3];
  MethodTypes types;
  if (!TypesOf(method, types)) return Usage();
  // Parsing happens before any connection, so malformed JSON or an unknown field name costs no
  // call.
  const auto parsed = google::protobuf::util::JsonStringToMessage(json, types.request.get());
  if (!parsed.ok()) {
    std::fprintf(stderr, "bad request JSON: %s\n", parsed.ToString().c_str());
    return 2;
  }

  Call call;
  // gRPC paths have the form /service/method, here for example /Corvex/buyProductList.
  call.path = "/Corvex/" + method;
  call.wire = types.request->SerializeAsString();
  call.deadline = std::chrono::system_clock::now() + std::chrono::seconds(10);
  if (argc == 6) {
    call.app = argv[4];
    call.token = argv[5];
  }
  grpc::ByteBuffer response;
  const grpc::Status status =
      corvex::framework::registry::IsEtcdTarget(target)
          ? CallRegistered(target, method, call, &response)
          : CallOnce(grpc::CreateChannel(target, grpc::InsecureChannelCredentials()), call,
                     &response);

  if (!status.ok()) {
    std::fprintf(stderr, "code %d: %s\n", static_cast<int>(status.error_code()),
                 status.error_message().c_str());
    return 1;
  }
  std::vector<grpc::Slice> slices;
  (void)response.Dump(&slices);
  std::string bytes;
  // A received buffer may be split over several slices, so they are joined before printing or
  // parsing.
  for (const auto& s : slices) bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
  if (wire) {
    // The unsigned type matters: a negative char would be widened and print as ffffffe4 instead of
    // e4. An empty response prints just the newline.
    for (const unsigned char c : bytes) std::printf("%02x", c);
    std::printf("\n");
    std::fflush(stdout);
    return 0;
  }
  types.response->ParseFromString(bytes);
  std::string out;
  google::protobuf::util::JsonPrintOptions options;
  options.add_whitespace = true;
  // Without this, fields at their default, such as a count of 0, would be missing from the output.
  options.always_print_primitive_fields = true;
  (void)google::protobuf::util::MessageToJsonString(*types.response, &out, options);
  std::cout << out << std::flush;
  return 0;
}
