// A connection's bytes through the server's HTTP/2 session: nghttp2, our
// gRPC framing, routing, request decoding and the health and reflection
// handlers. Each input is one connection: a real client (nghttp2's) sends a
// call whose path, headers and body the input chooses, and raw bytes from
// the input are spliced in at points it chooses, so that both well-formed
// conversations and broken ones reach deep. The server must never crash,
// leak or hold more than its limits; its answers go back to the client.
#include <fuzzer/FuzzedDataProvider.h>
#include <nghttp2/nghttp2.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/server/interceptor.h"
#include "framework/server/internal/h2_session.h"
#include "framework/server/internal/health_service.h"
#include "framework/server/internal/open_calls.h"
#include "framework/server/internal/server_routes.h"
#include "fuzz/on_task.h"
#include "rpc/pb/corvex.pb.h"

namespace {

using corvex::framework::Call;
using corvex::framework::Chain;
using corvex::framework::MethodDesc;
using corvex::framework::ServiceDesc;
namespace internal = corvex::framework::internal;

MethodDesc Method(const char* name, const google::protobuf::Message* request) {
  return {name, std::string("/Corvex/") + name, request, [](Call& call) {
            call.set_response(std::make_unique<AddUsePersonResp>());
            return grpc::Status::OK;
          }};
}

struct Server {
  Server()
      : health({"", "Corvex"}),
        routes({ServiceDesc{"Corvex",
                            {Method("buyProductList", &BuyProductListReq::default_instance()),
                             Method("usePersonList", &UsePersonListReq::default_instance()),
                             Method("addUsePerson", &AddUsePersonReq::default_instance()),
                             Method("delUsePerson", &DelUsePersonReq::default_instance())},
                            ""}},
               std::make_shared<const Chain>(
                   std::vector<std::shared_ptr<corvex::framework::Interceptor>>{}),
               open_calls, &health, true) {}
  internal::OpenCalls open_calls;
  internal::HealthService health;
  internal::ServerRoutes routes;
};

// Names are literals; values live until the request is submitted.
nghttp2_nv Header(std::string_view name, const std::string& value) {
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NONE};
}

ssize_t ReadBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                 nghttp2_data_source* source, void*) {
  auto* body = static_cast<std::string*>(source->ptr);
  const size_t n = std::min(length, body->size());
  std::memcpy(buf, body->data(), n);
  body->erase(0, n);
  if (body->empty()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Server* const server = new Server();
  corvex::fuzz::RunOnTask([data, size] {
    FuzzedDataProvider in(data, size);
    internal::ConnectionLimits limits;
    limits.max_message_bytes = 64 * 1024;  // small enough to be crossed
    auto mailbox = std::make_shared<internal::Mailbox>();
    internal::H2Session session(server->routes, mailbox, limits);

    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session* client = nullptr;
    nghttp2_session_client_new(&client, callbacks, nullptr);
    nghttp2_session_callbacks_del(callbacks);
    nghttp2_submit_settings(client, NGHTTP2_FLAG_NONE, nullptr, 0);

    static const char* const kPaths[] = {
        "/Corvex/buyProductList",
        "/Corvex/addUsePerson",
        "/grpc.health.v1.Health/Check",
        "/grpc.health.v1.Health/Watch",
        "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo",
        "/Corvex/nothing"};
    const int calls = in.ConsumeIntegralInRange<int>(0, 3);
    std::vector<std::string> bodies(static_cast<size_t>(calls));
    for (std::string& body : bodies) {
      std::vector<nghttp2_nv> headers;
      const std::string path =
          in.ConsumeBool() ? in.PickValueInArray(kPaths) : in.ConsumeRandomLengthString(32);
      const std::string method = "POST", scheme = "http", authority = "fuzz",
                        type = in.ConsumeBool() ? "application/grpc" : "text/plain",
                        te = "trailers";
      const std::string encoding = in.PickValueInArray({"", "gzip", "deflate", "snappy"});
      const std::string timeout = in.ConsumeRandomLengthString(10);
      const std::string key = in.ConsumeRandomLengthString(12),
                        value = in.ConsumeRandomLengthString(24);
      headers = {Header(":method", method),    Header(":scheme", scheme),
                 Header(":path", path),        Header(":authority", authority),
                 Header("content-type", type), Header("te", te)};
      if (!encoding.empty()) headers.push_back(Header("grpc-encoding", encoding));
      if (!timeout.empty()) headers.push_back(Header("grpc-timeout", timeout));
      if (!key.empty()) headers.push_back(Header(key, value));
      body = in.ConsumeRandomLengthString(256);
      nghttp2_data_provider provider;
      provider.source.ptr = &body;
      provider.read_callback = ReadBody;
      nghttp2_submit_request(client, nullptr, headers.data(), headers.size(), &provider, nullptr);
    }

    std::vector<internal::Letter> letters;
    std::string output;
    for (int round = 0; round < 8 && !session.Finished(); ++round) {
      std::string input;
      for (;;) {
        const uint8_t* bytes = nullptr;
        const ssize_t n = nghttp2_session_mem_send(client, &bytes);
        if (n <= 0) break;
        input.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(n));
      }
      // Raw bytes spliced in: a broken frame, a flood, a second preface.
      if (in.ConsumeBool()) {
        const size_t at = in.ConsumeIntegralInRange<size_t>(0, input.size());
        input.insert(at, in.ConsumeRandomLengthString(512));
      }
      if (!input.empty() &&
          !session.Receive(reinterpret_cast<const uint8_t*>(input.data()), input.size())) {
        break;
      }
      mailbox->Kick();  // Take never waits then
      mailbox->Take(letters);
      session.Deliver(letters);
      letters.clear();
      if (in.ConsumeBool()) {
        internal::Letter stop;
        stop.kind = internal::Letter::Kind::kStop;
        letters.push_back(std::move(stop));
        session.Deliver(letters);
        letters.clear();
      }
      output.clear();
      if (!session.Produce(&output, 1 << 20)) break;
      nghttp2_session_mem_recv(client, reinterpret_cast<const uint8_t*>(output.data()),
                               output.size());
    }
    nghttp2_session_del(client);
  });
  return 0;
}
