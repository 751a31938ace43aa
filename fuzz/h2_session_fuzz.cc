// A connection's bytes through the server's HTTP/2 session: nghttp2, our
// gRPC framing, routing, request decoding and the health and reflection
// handlers. Each input is one connection, in one of two forms:
//  - an input that starts as the connection preface does ("PRI") is the
//    caller's bytes as they are, fed in slices (the seeds are such byte
//    streams: calls, floods, broken frames);
//  - any other drives a real client (nghttp2's) that sends calls whose path,
//    headers and body the input chooses, with raw bytes from the input
//    spliced in at points it chooses, so that well-formed conversations and
//    broken ones both reach deep.
// The server must never crash or leak, and after every slice what the
// session holds stays within its caps (past them it takes no new stream and
// no more request bytes; one more stream's headers and one frame may land
// before it notices). When the connection ends, everything it counted is
// given back: the shared budget and its calls in progress return to zero.
#include <fuzzer/FuzzedDataProvider.h>
#include <nghttp2/nghttp2.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/call/interceptor.h"
#include "framework/server/internal/builtin/health_service.h"
#include "framework/server/internal/grpc/open_calls.h"
#include "framework/server/internal/http2/h2_session.h"
#include "framework/server/internal/http2/memory_budget.h"
#include "framework/server/internal/server_routes.h"
#include "fuzz/on_task.h"
#include "rpc/pb/corvex.pb.h"

namespace {

using corvex::framework::Call;
using corvex::framework::Chain;
using corvex::framework::ConnectionLimits;
using corvex::framework::MethodDesc;
using corvex::framework::ServiceDesc;
namespace internal = corvex::framework::internal;

MethodDesc Method(const char* name, const google::protobuf::Message* request) {
  return {name, std::string("/Corvex/") + name, request, [](Call& call) {
            call.set_response(std::make_unique<AddUsePersonResp>());
            return grpc::Status::OK;
          }};
}

struct Server;
const internal::Routes& server_routes();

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

const internal::Routes& server_routes() {
  static Server* const server = new Server();
  return server->routes;
}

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

ConnectionLimits SmallLimits() {
  ConnectionLimits limits;
  limits.max_message_bytes = 64 * 1024;  // small enough to be crossed
  limits.max_request_bytes = 96 * 1024;
  limits.max_answer_bytes = 64 * 1024;
  limits.frame_burst = 50;
  return limits;
}

// The caps, with what may land before the session sees it is past one: a
// stream's header block (its entries stored until the list passes its
// limit), one DATA frame's growth of a partial message and one message, the
// streams refused before the refusal budget ends the connection, one answer
// of the built-in services.
void CheckHeld(const internal::H2Session& session, const ConnectionLimits& limits) {
  const auto header_list = static_cast<int64_t>(limits.max_header_list_bytes);
  const int64_t request_slack = header_list + header_list / 32 * 128 + 2 * 16 * 1024 +
                                static_cast<int64_t>(limits.max_message_bytes) +
                                int64_t{limits.frame_burst + 1} * 2048;
  const int64_t answer_slack = 256 * 1024;
  if (session.held_request_bytes() < 0 ||
      session.held_request_bytes() >
          static_cast<int64_t>(limits.max_request_bytes) + request_slack) {
    std::abort();
  }
  if (session.held_answer_bytes() < 0 ||
      session.held_answer_bytes() > static_cast<int64_t>(limits.max_answer_bytes) + answer_slack) {
    std::abort();
  }
}

// One round trip: the server takes `input`, applies what its calls posted
// and produces its answer bytes into *output. False when the connection ended.
bool Round(internal::H2Session& session, internal::Mailbox& mailbox, const ConnectionLimits& limits,
           std::string_view input, bool stop, std::string* output) {
  if (!input.empty() &&
      !session.Receive(reinterpret_cast<const uint8_t*>(input.data()), input.size())) {
    return false;
  }
  std::vector<internal::Letter> letters;
  mailbox.Kick();  // Take never waits then
  mailbox.Take(letters);
  if (stop) {
    internal::Letter letter;
    letter.kind = internal::Letter::Kind::kStop;
    letters.push_back(std::move(letter));
  }
  session.Deliver(letters);
  output->clear();
  const bool ok = session.Produce(output, 1 << 20);
  CheckHeld(session, limits);
  return ok && !session.Finished();
}

// The caller's bytes as they are, in slices whose sizes the input's last
// byte chooses.
void RawConnection(const uint8_t* data, size_t size) {
  const ConnectionLimits limits = SmallLimits();
  internal::MemoryBudget budget(1 << 30);
  auto mailbox = std::make_shared<internal::Mailbox>();
  {
    internal::H2Session session(server_routes(), mailbox, limits, &budget);
    const size_t slice = 64 + (size > 0 ? data[size - 1] : 0) * 64;
    std::string output;
    for (size_t at = 0; at < size; at += slice) {
      const std::string_view input(reinterpret_cast<const char*>(data) + at,
                                   std::min(slice, size - at));
      if (!Round(session, *mailbox, limits, input, false, &output)) break;
    }
  }
  if (budget.held() != 0 || mailbox->calls_in_progress() != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size >= 3 && std::string_view(reinterpret_cast<const char*>(data), 3) == "PRI") {
    corvex::fuzz::RunOnTask([data, size] { RawConnection(data, size); });
    return 0;
  }
  corvex::fuzz::RunOnTask([data, size] {
    FuzzedDataProvider in(data, size);
    const ConnectionLimits limits = SmallLimits();
    internal::MemoryBudget budget(1 << 30);
    auto mailbox = std::make_shared<internal::Mailbox>();
    auto session = std::make_unique<internal::H2Session>(server_routes(), mailbox, limits, &budget);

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

    std::string output;
    for (int round = 0; round < 8; ++round) {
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
      const bool stop = in.ConsumeBool();
      if (!Round(*session, *mailbox, limits, input, stop, &output)) break;
      nghttp2_session_mem_recv(client, reinterpret_cast<const uint8_t*>(output.data()),
                               output.size());
    }
    session.reset();
    if (budget.held() != 0 || mailbox->calls_in_progress() != 0) std::abort();
    nghttp2_session_del(client);
  });
  return 0;
}
