// The HTTP/2 transport at its limits and in its stop, seen from the wire: a
// raw client sends what no well-behaved gRPC client would (floods, endless
// header blocks, missing prefaces) and records every frame the server sends.
//
// The client's own HTTP/2 manners (preface, SETTINGS and PING acks, flow
// control, request HPACK) are an nghttp2 client session's; the floods are
// written frame by frame here, because nghttp2 refuses to build them. What
// the server sent is read by the test's own frame reader, so that frames a
// polite client would reject (answers on streams it never opened through
// its session) are still seen.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "framework/server/server.h"
#include "lib/task/condition_variable.h"
#include "lib/task/wait.h"
#include "rpc/pb/corvex.pb.h"
#include "tests/support/echo_method.h"
#include "tests/support/running_server.h"

namespace corvex::framework {
namespace {

using Clock = std::chrono::steady_clock;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr int32_t kMaxStreamId = 0x7fffffff;
constexpr uint8_t kData = 0x0, kHeadersFrame = 0x1, kRstStream = 0x3, kSettings = 0x4, kPing = 0x6,
                  kGoaway = 0x7, kContinuation = 0x9;
constexpr uint8_t kEndStream = 0x1, kAck = 0x1, kEndHeaders = 0x4, kPadded = 0x8, kPriority = 0x20;
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// ---- Frames written by hand ------------------------------------------------

std::string Frame(uint8_t type, uint8_t flags, int32_t stream, std::string_view payload) {
  std::string bytes;
  const size_t length = payload.size();
  bytes.push_back(static_cast<char>((length >> 16) & 0xff));
  bytes.push_back(static_cast<char>((length >> 8) & 0xff));
  bytes.push_back(static_cast<char>(length & 0xff));
  bytes.push_back(static_cast<char>(type));
  bytes.push_back(static_cast<char>(flags));
  for (int shift = 24; shift >= 0; shift -= 8) {
    bytes.push_back(static_cast<char>((static_cast<uint32_t>(stream) >> shift) & 0xff));
  }
  bytes.append(payload);
  return bytes;
}

// An HPACK string: no Huffman, the length as a 7-bit-prefix integer.
void AppendHpackString(std::string& out, std::string_view text) {
  size_t length = text.size();
  if (length < 127) {
    out.push_back(static_cast<char>(length));
  } else {
    out.push_back(static_cast<char>(127));
    length -= 127;
    while (length >= 128) {
      out.push_back(static_cast<char>((length & 0x7f) | 0x80));
      length >>= 7;
    }
    out.push_back(static_cast<char>(length));
  }
  out.append(text);
}

// Every entry a literal without indexing and with a new name: it leaves the
// server's HPACK table as it was, so the nghttp2 session's own header
// blocks still decode after ours.
std::string HeaderBlock(const Headers& headers) {
  std::string block;
  for (const auto& [name, value] : headers) {
    block.push_back('\0');
    AppendHpackString(block, name);
    AppendHpackString(block, value);
  }
  return block;
}

Headers RequestHeaders(std::string_view path) {
  return {{":method", "POST"},
          {":scheme", "http"},
          {":path", std::string(path)},
          {":authority", "127.0.0.1"},
          {"content-type", "application/grpc"},
          {"te", "trailers"}};
}

std::string Prefixed(std::string_view message) {
  std::string bytes(5, '\0');
  for (int i = 0; i < 4; ++i) {
    bytes[1 + i] = static_cast<char>((message.size() >> (24 - 8 * i)) & 0xff);
  }
  bytes.append(message);
  return bytes;
}

// A whole unary call on `stream`: HEADERS, then the message with END_STREAM.
std::string CallFrames(int32_t stream, std::string_view path, std::string_view message) {
  return Frame(kHeadersFrame, kEndHeaders, stream, HeaderBlock(RequestHeaders(path))) +
         Frame(kData, kEndStream, stream, Prefixed(message));
}

std::string Ping(uint64_t opaque) {
  std::string payload(8, '\0');
  for (int i = 0; i < 8; ++i) payload[i] = static_cast<char>((opaque >> (56 - 8 * i)) & 0xff);
  return Frame(kPing, 0, 0, payload);
}

std::string RstStream(int32_t stream, uint32_t code) {
  std::string payload(4, '\0');
  for (int i = 0; i < 4; ++i) payload[i] = static_cast<char>((code >> (24 - 8 * i)) & 0xff);
  return Frame(kRstStream, 0, stream, payload);
}

uint32_t ReadUint32(std::string_view bytes) {
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value = (value << 8) | static_cast<uint8_t>(bytes[i]);
  return value;
}

// ---- What the server sent --------------------------------------------------

struct Goaway {
  int32_t last_stream = -1;
  uint32_t code = 0;
  std::string debug;
};

struct StreamSeen {
  Headers headers;   // the first header block (the whole answer when trailers-only)
  Headers trailers;  // a later one
  std::string data;
  bool ended = false;
  std::optional<uint32_t> reset;

  const std::string* Find(const Headers& list, std::string_view name) const {
    for (const auto& [key, value] : list) {
      if (key == name) return &value;
    }
    return nullptr;
  }
  // grpc-status from the trailers, or from a trailers-only answer.
  std::optional<int> status() const {
    const std::string* code = Find(trailers, "grpc-status");
    if (code == nullptr && trailers.empty()) code = Find(headers, "grpc-status");
    return code != nullptr ? std::optional<int>(std::stoi(*code)) : std::nullopt;
  }
  std::string message_header() const {
    const std::string* text = Find(trailers.empty() ? headers : trailers, "grpc-message");
    return text != nullptr ? *text : "";
  }
  // The answer's messages without their prefixes.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    size_t at = 0;
    while (data.size() - at >= 5) {
      const size_t length = ReadUint32(std::string_view(data).substr(at + 1, 4));
      if (data.size() - at - 5 < length) break;
      out.push_back(data.substr(at + 5, length));
      at += 5 + length;
    }
    return out;
  }
};

// A raw HTTP/2 client on a blocking TCP socket.
class H2TestClient {
 public:
  struct Options {
    std::optional<uint32_t> initial_window;  // the client's SETTINGS_INITIAL_WINDOW_SIZE
    // Window updates only as the test consumes the answer, `step` bytes at a time.
    size_t consume_step = 0;
  };

  explicit H2TestClient(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    nghttp2_hd_inflate_new(&inflater_);
  }
  ~H2TestClient() {
    if (session_ != nullptr) nghttp2_session_del(session_);
    nghttp2_hd_inflate_del(inflater_);
    close(fd_);
  }
  H2TestClient(const H2TestClient&) = delete;
  H2TestClient& operator=(const H2TestClient&) = delete;

  bool connected() const { return connected_; }

  // The preface and SETTINGS, through the nghttp2 session.
  void Handshake() { Handshake(Options()); }
  void Handshake(const Options& options) {
    consume_step_ = options.consume_step;
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        callbacks,
        [](nghttp2_session*, uint8_t, int32_t, const uint8_t*, size_t length, void* self) {
          static_cast<H2TestClient*>(self)->unconsumed_ += length;
          return 0;
        });
    nghttp2_option* option = nullptr;
    nghttp2_option_new(&option);
    if (consume_step_ > 0) nghttp2_option_set_no_auto_window_update(option, 1);
    nghttp2_session_client_new2(&session_, callbacks, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    std::vector<nghttp2_settings_entry> settings;
    if (options.initial_window) {
      settings.push_back({NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, *options.initial_window});
    }
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
    Flush();
  }

  // A unary call through the session; its stream id.
  int32_t SubmitCall(std::string_view path, std::string_view message,
                     const Headers& metadata = {}) {
    Headers headers = RequestHeaders(path);
    headers.insert(headers.end(), metadata.begin(), metadata.end());
    std::vector<nghttp2_nv> nva;
    for (auto& [name, value] : headers) {
      nva.push_back({reinterpret_cast<uint8_t*>(name.data()),
                     reinterpret_cast<uint8_t*>(value.data()), name.size(), value.size(),
                     NGHTTP2_NV_FLAG_NONE});
    }
    auto body = std::make_unique<Body>(Body{Prefixed(message), 0});
    nghttp2_data_provider provider;
    provider.source.ptr = body.get();
    provider.read_callback = [](nghttp2_session*, int32_t, uint8_t* buf, size_t length,
                                uint32_t* flags, nghttp2_data_source* source, void*) -> ssize_t {
      auto* b = static_cast<Body*>(source->ptr);
      const size_t n = std::min(length, b->bytes.size() - b->sent);
      std::copy_n(b->bytes.data() + b->sent, n, buf);
      b->sent += n;
      if (b->sent == b->bytes.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    };
    const int32_t id =
        nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), &provider, nullptr);
    bodies_.push_back(std::move(body));
    Flush();
    return id;
  }

  // Bytes straight onto the socket, after whatever the session had queued.
  void SendRaw(std::string_view bytes) {
    Flush();
    Write(bytes);
  }

  // Raw frames that open streams the session knows nothing of: from here on
  // the session is left out (it would take their answers for a protocol
  // error and say so to the server).
  void SendRawStreams(std::string_view bytes) {
    Flush();
    session_detached_ = true;
    Write(bytes);
  }

  // Reads until `done` holds or the server closed the connection; false
  // when neither happened within the (generous) time.
  bool ReadUntil(const std::function<bool()>& done,
                 std::chrono::seconds patience = std::chrono::seconds(30)) {
    const auto deadline = Clock::now() + patience;
    while (!done()) {
      if (closed_) return false;
      if (Clock::now() >= deadline) return false;
      ConsumeStep();
      pollfd p{fd_, POLLIN, 0};
      const int wait_ms = unconsumed_ > 0 ? 0 : 50;
      if (poll(&p, 1, wait_ms) <= 0) continue;
      char buffer[16 * 1024];
      const ssize_t n = read(fd_, buffer, sizeof(buffer));
      if (n <= 0) {
        closed_ = true;
        continue;
      }
      Take(std::string_view(buffer, static_cast<size_t>(n)));
    }
    return true;
  }
  bool ReadUntilClosed() {
    ReadUntil([] { return false; });
    return closed_;
  }

  bool closed() const { return closed_; }
  const std::vector<Goaway>& goaways() const { return goaways_; }
  int ping_acks() const { return ping_acks_; }
  int pings() const { return pings_; }
  // Frame types in the order they came, for the order of the stop.
  const std::vector<std::pair<uint8_t, uint8_t>>& frames() const { return frames_; }
  const StreamSeen& stream(int32_t id) { return streams_[id]; }
  // Streams the server sent anything on, or that the test asked about.
  size_t streams_seen() const { return streams_.size(); }
  bool answered(int32_t id) { return streams_[id].ended || streams_[id].reset.has_value(); }

 private:
  struct Body {
    std::string bytes;
    size_t sent;
  };

  void Write(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;  // the server hung up: what it said before is read next
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }

  void Flush() {
    if (session_ == nullptr || session_detached_) return;
    for (;;) {
      const uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n <= 0) break;
      Write(std::string_view(reinterpret_cast<const char*>(data), static_cast<size_t>(n)));
    }
  }

  void ConsumeStep() {
    if (consume_step_ == 0 || unconsumed_ == 0 || session_detached_) return;
    const size_t n = std::min(consume_step_, unconsumed_);
    unconsumed_ -= n;
    // The only open stream is the one answering; consuming on the
    // connection and on it alike.
    for (const auto& [id, seen] : streams_) {
      if (!seen.ended) nghttp2_session_consume(session_, id, n);
    }
    Flush();
  }

  void Take(std::string_view bytes) {
    if (session_ != nullptr && !session_detached_) {
      nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(bytes.data()),
                               bytes.size());
      Flush();
    }
    input_.append(bytes);
    while (input_.size() >= 9) {
      const size_t length = (size_t{static_cast<uint8_t>(input_[0])} << 16) |
                            (size_t{static_cast<uint8_t>(input_[1])} << 8) |
                            size_t{static_cast<uint8_t>(input_[2])};
      if (input_.size() < 9 + length) break;
      const auto type = static_cast<uint8_t>(input_[3]);
      const auto flags = static_cast<uint8_t>(input_[4]);
      const auto id =
          static_cast<int32_t>(ReadUint32(std::string_view(input_).substr(5)) & 0x7fffffff);
      OnFrame(type, flags, id, std::string_view(input_).substr(9, length));
      input_.erase(0, 9 + length);
    }
  }

  void OnFrame(uint8_t type, uint8_t flags, int32_t id, std::string_view payload) {
    frames_.emplace_back(type, flags);
    switch (type) {
      case kData:
        if ((flags & kPadded) != 0) {
          payload = payload.substr(1, payload.size() - 1 - static_cast<uint8_t>(payload[0]));
        }
        streams_[id].data.append(payload);
        if ((flags & kEndStream) != 0) streams_[id].ended = true;
        break;
      case kHeadersFrame:
        if ((flags & kPadded) != 0) {
          payload = payload.substr(1, payload.size() - 1 - static_cast<uint8_t>(payload[0]));
        }
        if ((flags & kPriority) != 0) payload.remove_prefix(5);
        block_stream_ = id;
        block_ends_stream_ = (flags & kEndStream) != 0;
        block_.assign(payload);
        if ((flags & kEndHeaders) != 0) EndBlock();
        break;
      case kContinuation:
        block_.append(payload);
        if ((flags & kEndHeaders) != 0) EndBlock();
        break;
      case kRstStream:
        streams_[id].reset = ReadUint32(payload);
        break;
      case kPing:
        ((flags & kAck) != 0 ? ping_acks_ : pings_) += 1;
        break;
      case kGoaway:
        goaways_.push_back({static_cast<int32_t>(ReadUint32(payload) & 0x7fffffff),
                            ReadUint32(payload.substr(4)), std::string(payload.substr(8))});
        break;
      default:
        break;
    }
  }

  void EndBlock() {
    Headers headers;
    auto* in = reinterpret_cast<const uint8_t*>(block_.data());
    size_t left = block_.size();
    for (;;) {
      nghttp2_nv nv;
      int inflate_flags = 0;
      const ssize_t n = nghttp2_hd_inflate_hd2(inflater_, &nv, &inflate_flags, in, left, 1);
      if (n < 0) break;
      in += n;
      left -= static_cast<size_t>(n);
      if ((inflate_flags & NGHTTP2_HD_INFLATE_EMIT) != 0) {
        headers.emplace_back(std::string(reinterpret_cast<char*>(nv.name), nv.namelen),
                             std::string(reinterpret_cast<char*>(nv.value), nv.valuelen));
      }
      if ((inflate_flags & NGHTTP2_HD_INFLATE_FINAL) != 0) {
        nghttp2_hd_inflate_end_headers(inflater_);
        break;
      }
      if ((inflate_flags & NGHTTP2_HD_INFLATE_EMIT) == 0 && left == 0) break;
    }
    StreamSeen& seen = streams_[block_stream_];
    (seen.headers.empty() ? seen.headers : seen.trailers) = std::move(headers);
    if (block_ends_stream_) seen.ended = true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  nghttp2_session* session_ = nullptr;
  bool session_detached_ = false;
  nghttp2_hd_inflater* inflater_ = nullptr;
  std::vector<std::unique_ptr<Body>> bodies_;
  size_t consume_step_ = 0;
  size_t unconsumed_ = 0;

  std::string input_;
  std::string block_;
  int32_t block_stream_ = 0;
  bool block_ends_stream_ = false;
  std::vector<std::pair<uint8_t, uint8_t>> frames_;
  std::map<int32_t, StreamSeen> streams_;
  std::vector<Goaway> goaways_;
  int ping_acks_ = 0;
  int pings_ = 0;
};

// ---- The server --------------------------------------------------------------

// Runs an RpcServer with one test method, /Test/echo, on a free port.
class RunningServer : public corvex::testing::RunningServer {
 public:
  explicit RunningServer(MethodHandler handler,
                         internal::ConnectionLimits limits = internal::ConnectionLimits())
      : corvex::testing::RunningServer(Options(limits), [&handler](RpcServer& server) {
          MethodDesc method;
          method.name = "echo";
          method.label = "/Test/Echo";
          method.request_prototype = &AddUsePersonReq::default_instance();
          method.handler = std::move(handler);
          server.RegisterService(ServiceDesc{"Test", {std::move(method)}, "test.proto"});
        }) {}

 private:
  static RpcServerOptions Options(const internal::ConnectionLimits& limits) {
    RpcServerOptions options;
    options.max_operations = 0;
    options.connection_limits = limits;
    return options;
  }
};

using corvex::testing::Echo;
using corvex::testing::Request;

// The echo of Request(id) arrived whole with status OK.
void ExpectEcho(const StreamSeen& seen, int64_t id) {
  EXPECT_EQ(seen.status(), 0) << seen.message_header();
  const std::vector<std::string> messages = seen.messages();
  ASSERT_EQ(messages.size(), 1u);
  AddUsePersonResp resp;
  ASSERT_TRUE(resp.ParseFromString(messages[0]));
  EXPECT_EQ(resp.data().status(), id);
}

// Holds operations on their tasks, never on a loop thread, until released.
class Hold {
 public:
  grpc::Status operator()(Call& call) {
    std::unique_lock lock(mu_);
    ++entered_;
    changed_.NotifyAll();
    changed_.Wait(lock, [this] { return released_; });
    return Echo(call);
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    changed_.NotifyAll();
  }
  int entered() {
    std::lock_guard lock(mu_);
    return entered_;
  }
  // Polled from the test's thread, which is no task.
  bool WaitEntered(int n) {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (entered() < n) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

 private:
  std::mutex mu_;
  task::ConditionVariable changed_;
  int entered_ = 0;        // Guarded by mu_.
  bool released_ = false;  // Guarded by mu_.
};

bool HasGoaway(const H2TestClient& client) { return !client.goaways().empty(); }

// ---- Floods --------------------------------------------------------------------

// Frames sent in one burst. Within the budget they end with a call, which
// must be answered; past it, the GOAWAY's debug data names the flood.
struct Flood {
  const char* name;
  std::function<std::string()> frames;
  int32_t call;       // the stream of the closing call
  const char* debug;  // nullptr: within the budget
  int ping_acks;
};

std::string Repeat(int n, const std::function<std::string(int)>& one) {
  std::string bytes;
  for (int i = 0; i < n; ++i) bytes += one(i);
  return bytes;
}

// Opens stream 2i+1 with an unfinished call and cancels it at once.
std::string OpenAndReset(int i) {
  const int32_t id = 2 * i + 1;
  return Frame(kHeadersFrame, kEndHeaders, id, HeaderBlock(RequestHeaders("/Test/echo"))) +
         RstStream(id, NGHTTP2_CANCEL);
}

// HEADERS on stream 1 then `continuations` CONTINUATION frames, each one
// header long; with `finish`, the last one ends the block and the call's
// message follows.
std::string LongHeaderBlock(int continuations, bool finish) {
  std::string bytes = Frame(kHeadersFrame, 0, 1, HeaderBlock(RequestHeaders("/Test/echo")));
  for (int i = 0; i < continuations; ++i) {
    const bool last = finish && i == continuations - 1;
    bytes += Frame(kContinuation, last ? kEndHeaders : 0, 1,
                   HeaderBlock({{"x-part-" + std::to_string(i), "v"}}));
  }
  if (finish) bytes += Frame(kData, kEndStream, 1, Prefixed(Request(7)));
  return bytes;
}

std::string EmptySettings(int) { return Frame(kSettings, 0, 0, ""); }

// Pings sent in one burst, with nothing answered between them, are
// acknowledged up to the server's budget; past it the caller is told to calm
// down and dropped. The same for streams opened and cancelled at once (the
// rapid reset attack) and for a header block that never ends. Within the
// budget the connection goes on serving.
TEST(H2Limits, FloodsPastTheirBudgetEndTheConnectionWithEnhanceYourCalm) {
  const auto call = [](int32_t stream) { return CallFrames(stream, "/Test/echo", Request(7)); };
  const Flood floods[] = {
      {"a few pings", [&] { return Repeat(5, Ping) + call(1); }, 1, nullptr, 5},
      {"a ping flood", [] { return Repeat(300, Ping); }, 0, "too_many_pings", 0},
      {"a SETTINGS flood", [] { return Repeat(300, EmptySettings); }, 0, "too_many_settings", 0},
      {"a few resets", [&] { return Repeat(10, OpenAndReset) + call(21); }, 21, nullptr, 0},
      // Twice the burst: the refill (33 a second) could catch up only if
      // reading them took half a minute.
      {"a reset flood", [] { return Repeat(2000, OpenAndReset); }, 0, "too_many_resets", 0},
      {"a long header block", [] { return LongHeaderBlock(30, true); }, 1, nullptr, 0},
      {"a CONTINUATION flood", [] { return LongHeaderBlock(40, false); }, 0,
       "too_many_continuations", 0},
  };
  RunningServer running(Echo);
  for (const Flood& flood : floods) {
    SCOPED_TRACE(flood.name);
    H2TestClient client(running.port());
    ASSERT_TRUE(client.connected());
    client.Handshake();
    client.SendRawStreams(flood.frames());
    if (flood.debug != nullptr) {
      EXPECT_TRUE(client.ReadUntilClosed());
      ASSERT_TRUE(HasGoaway(client));
      EXPECT_EQ(client.goaways().back().code, NGHTTP2_ENHANCE_YOUR_CALM);
      EXPECT_EQ(client.goaways().back().debug, flood.debug);
      continue;
    }
    ASSERT_TRUE(client.ReadUntil([&] { return client.answered(flood.call); }))
        << (HasGoaway(client) ? client.goaways().back().debug : "closed without a GOAWAY");
    ExpectEcho(client.stream(flood.call), 7);
    // Nothing else: no GOAWAY, no answer on a cancelled stream.
    EXPECT_FALSE(HasGoaway(client));
    EXPECT_EQ(client.streams_seen(), 1u);
    EXPECT_EQ(client.ping_acks(), flood.ping_acks);
  }
}

// Pings that each follow an answer are a busy caller's probes (gRPC
// clients measure bandwidth so), not a flood: past the budget they are
// still acknowledged.
TEST(H2Limits, PingsBetweenAnswersNeverExhaustTheBudget) {
  internal::ConnectionLimits limits;
  limits.ping_burst = 5;
  limits.pings_per_second = 1;
  RunningServer running(Echo, limits);
  H2TestClient client(running.port());
  ASSERT_TRUE(client.connected());
  client.Handshake();
  for (int i = 0; i < 30; ++i) {
    client.SendRaw(Ping(i));
    const int32_t id = client.SubmitCall("/Test/echo", Request(i));
    ASSERT_TRUE(client.ReadUntil([&] {
      return client.answered(id) && client.ping_acks() == i + 1;
    })) << "round "
        << i;
    ExpectEcho(client.stream(id), i);
  }
  EXPECT_FALSE(HasGoaway(client));
}

// ---- Header list ---------------------------------------------------------------

// A call whose header list is over the advertised 16 KiB is answered
// RESOURCE_EXHAUSTED without running, and the connection serves the next.
TEST(H2Limits, AHeaderListOverTheLimitFailsThatCallOnly) {
  std::atomic<int> ran{0};
  RunningServer running([&](Call& call) {
    ++ran;
    return Echo(call);
  });
  H2TestClient client(running.port());
  ASSERT_TRUE(client.connected());
  client.Handshake();
  const int32_t big =
      client.SubmitCall("/Test/echo", Request(1), {{"x-big", std::string(17 * 1024, 'b')}});
  ASSERT_TRUE(client.ReadUntil([&] { return client.answered(big); }));
  const StreamSeen& refused = client.stream(big);
  EXPECT_EQ(refused.status(), static_cast<int>(grpc::StatusCode::RESOURCE_EXHAUSTED));
  EXPECT_TRUE(refused.trailers.empty()) << "trailers-only";
  EXPECT_TRUE(refused.data.empty());
  EXPECT_EQ(ran.load(), 0);

  // Just under the limit, on the same connection.
  const int32_t next =
      client.SubmitCall("/Test/echo", Request(2), {{"x-big", std::string(15 * 1024, 'b')}});
  ASSERT_TRUE(client.ReadUntil([&] { return client.answered(next); }));
  ExpectEcho(client.stream(next), 2);
  EXPECT_EQ(ran.load(), 1);
  EXPECT_FALSE(HasGoaway(client));
}

// ---- Graceful stop -----------------------------------------------------------------

// The stop tells the caller to open nothing more (GOAWAY with the highest
// stream id), proves with a PING that every stream the caller opened has
// arrived, then names the last stream it will serve; a stream opened after
// that is never served, the call in progress is answered and Start returns.
TEST(H2Limits, GracefulStopAnnouncesPingsThenNamesTheLastStream) {
  Hold hold;
  RunningServer running([&](Call& call) { return hold(call); });
  // A failed expectation must not leave the operation held: the server
  // waits for its operations when it is destroyed.
  const std::shared_ptr<void> release_on_exit(nullptr, [&](void*) { hold.Release(); });
  H2TestClient client(running.port());
  ASSERT_TRUE(client.connected());
  client.Handshake();
  const int32_t held = client.SubmitCall("/Test/echo", Request(5));
  ASSERT_TRUE(hold.WaitEntered(1));

  running.server().Shutdown();
  ASSERT_TRUE(client.ReadUntil([&] { return client.goaways().size() >= 2; }));
  // GOAWAY, PING, GOAWAY in that order among the server's frames.
  std::vector<std::pair<uint8_t, uint8_t>> stop;
  for (const auto& frame : client.frames()) {
    if (frame.first == kGoaway || (frame.first == kPing && (frame.second & kAck) == 0)) {
      stop.push_back(frame);
    }
  }
  ASSERT_EQ(stop.size(), 3u);
  EXPECT_EQ(stop[0].first, kGoaway);
  EXPECT_EQ(stop[1].first, kPing);
  EXPECT_EQ(stop[2].first, kGoaway);
  EXPECT_EQ(client.goaways()[0].last_stream, kMaxStreamId);
  EXPECT_EQ(client.goaways()[0].code, NGHTTP2_NO_ERROR);
  EXPECT_EQ(client.goaways()[1].last_stream, held);
  EXPECT_EQ(client.goaways()[1].code, NGHTTP2_NO_ERROR);

  // A stream past the last one: nghttp2 would not open it, so by hand.
  const int32_t late = held + 2;
  client.SendRawStreams(CallFrames(late, "/Test/echo", Request(6)));
  hold.Release();
  ASSERT_TRUE(client.ReadUntil([&] { return client.answered(held); }));
  ExpectEcho(client.stream(held), 5);
  EXPECT_TRUE(client.ReadUntilClosed());
  EXPECT_TRUE(client.stream(late).headers.empty());
  EXPECT_EQ(hold.entered(), 1);
  EXPECT_EQ(running.Stop(), 0);
}

// ---- Flow control ----------------------------------------------------------------

// A 3 MB answer to a caller with a 16 KiB window that hands back credit 1 KiB
// at a time arrives whole.
TEST(H2Limits, ALargeAnswerFollowsTheCallersSmallWindow) {
  std::string text(3 * 1000 * 1000, '\0');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  RunningServer running([&](Call& call) {
    auto out = std::make_unique<AddUsePersonResp>();
    out->set_error_msg(text);
    call.set_response(std::move(out));
    return grpc::Status::OK;
  });
  H2TestClient client(running.port());
  ASSERT_TRUE(client.connected());
  client.Handshake({.initial_window = 16 * 1024, .consume_step = 1024});
  const int32_t id = client.SubmitCall("/Test/echo", Request(1));
  ASSERT_TRUE(client.ReadUntil([&] { return client.answered(id); }, std::chrono::seconds(120)));
  const StreamSeen& seen = client.stream(id);
  EXPECT_EQ(seen.status(), 0) << seen.message_header();
  const std::vector<std::string> messages = seen.messages();
  ASSERT_EQ(messages.size(), 1u);
  AddUsePersonResp resp;
  ASSERT_TRUE(resp.ParseFromString(messages[0]));
  EXPECT_TRUE(resp.error_msg() == text) << "the answer arrived changed";
}

// ---- Silent callers ----------------------------------------------------------------

// A connection that never finishes its preface, or that opens no call, is
// closed at its limit with a GOAWAY saying which.
TEST(H2Limits, SilentConnectionsAreClosedAtTheirLimit) {
  internal::ConnectionLimits limits;
  limits.handshake = std::chrono::seconds(1);
  limits.idle = std::chrono::seconds(1);
  RunningServer running(Echo, limits);
  struct Case {
    const char* name;
    std::function<void(H2TestClient&)> send;
    const char* debug;
  };
  const Case cases[] = {
      {"nothing", [](H2TestClient&) {}, "no preface"},
      {"half a preface", [](H2TestClient& c) { c.SendRaw(kPreface.substr(0, 10)); }, "no preface"},
      {"the preface, then no call", [](H2TestClient& c) { c.Handshake(); }, "idle"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    H2TestClient client(running.port());
    ASSERT_TRUE(client.connected());
    c.send(client);
    EXPECT_TRUE(client.ReadUntilClosed());
    ASSERT_TRUE(HasGoaway(client));
    EXPECT_EQ(client.goaways().back().code, NGHTTP2_NO_ERROR);
    EXPECT_EQ(client.goaways().back().debug, c.debug);
  }
}

// A call open longer than the idle limit keeps its connection: idle counts
// only while no call is open.
TEST(H2Limits, ACallOpenLongerThanTheIdleLimitKeepsItsConnection) {
  internal::ConnectionLimits limits;
  limits.idle = std::chrono::seconds(1);
  RunningServer running(
      [](Call& call) {
        task::SleepUntil(Clock::now() + std::chrono::milliseconds(2500));
        return Echo(call);
      },
      limits);
  H2TestClient client(running.port());
  ASSERT_TRUE(client.connected());
  client.Handshake();
  const int32_t id = client.SubmitCall("/Test/echo", Request(3));
  ASSERT_TRUE(client.ReadUntil([&] { return client.answered(id); }));
  ExpectEcho(client.stream(id), 3);
  EXPECT_FALSE(HasGoaway(client));
}

}  // namespace
}  // namespace corvex::framework
