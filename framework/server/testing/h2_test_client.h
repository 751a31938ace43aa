// A raw HTTP/2 client for the transport's tests from the wire: a caller that
// sends what no well-behaved gRPC client would (floods, endless header
// blocks, missing prefaces, windows it never opens) and records every frame
// the server sends; and the server those tests run, with one test method.
//
// The client's own HTTP/2 manners (preface, SETTINGS and PING acks, flow
// control, request HPACK) are an nghttp2 client session's; the floods are
// written frame by frame, because nghttp2 refuses to build them. What the
// server sent is read by the client's own frame reader, so that frames a
// polite client would reject (answers on streams it never opened through its
// session) are still seen.
//
// Thread safety: a client belongs to one test thread.
#pragma once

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
#include "framework/server/testing/echo_method.h"
#include "framework/server/testing/running_server.h"
#include "lib/task/condition_variable.h"
#include "lib/task/wait.h"
#include "rpc/pb/corvex.pb.h"

namespace corvex::framework::testing {

using Clock = std::chrono::steady_clock;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr int32_t kMaxStreamId = 0x7fffffff;
constexpr uint8_t kData = 0x0, kHeadersFrame = 0x1, kRstStream = 0x3, kSettings = 0x4, kPing = 0x6,
                  kGoaway = 0x7, kContinuation = 0x9;
constexpr uint8_t kEndStream = 0x1, kAck = 0x1, kEndHeaders = 0x4, kPadded = 0x8, kPriority = 0x20;
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// ---- Frames written by hand ------------------------------------------------

inline std::string Frame(uint8_t type, uint8_t flags, int32_t stream, std::string_view payload) {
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
inline void AppendHpackString(std::string& out, std::string_view text) {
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
inline std::string HeaderBlock(const Headers& headers) {
  std::string block;
  for (const auto& [name, value] : headers) {
    block.push_back('\0');
    AppendHpackString(block, name);
    AppendHpackString(block, value);
  }
  return block;
}

inline Headers RequestHeaders(std::string_view path) {
  return {{":method", "POST"},
          {":scheme", "http"},
          {":path", std::string(path)},
          {":authority", "127.0.0.1"},
          {"content-type", "application/grpc"},
          {"te", "trailers"}};
}

inline std::string Prefixed(std::string_view message) {
  std::string bytes(5, '\0');
  for (int i = 0; i < 4; ++i) {
    bytes[1 + i] = static_cast<char>((message.size() >> (24 - 8 * i)) & 0xff);
  }
  bytes.append(message);
  return bytes;
}

// A whole unary call on `stream`: HEADERS, then the message with END_STREAM.
inline std::string CallFrames(int32_t stream, std::string_view path, std::string_view message) {
  return Frame(kHeadersFrame, kEndHeaders, stream, HeaderBlock(RequestHeaders(path))) +
         Frame(kData, kEndStream, stream, Prefixed(message));
}

inline std::string WindowUpdate(int32_t stream, uint32_t increment) {
  std::string payload(4, '\0');
  for (int i = 0; i < 4; ++i) payload[i] = static_cast<char>((increment >> (24 - 8 * i)) & 0xff);
  return Frame(0x8, 0, stream, payload);
}

inline std::string Ping(uint64_t opaque) {
  std::string payload(8, '\0');
  for (int i = 0; i < 8; ++i) payload[i] = static_cast<char>((opaque >> (56 - 8 * i)) & 0xff);
  return Frame(kPing, 0, 0, payload);
}

inline std::string RstStream(int32_t stream, uint32_t code) {
  std::string payload(4, '\0');
  for (int i = 0; i < 4; ++i) payload[i] = static_cast<char>((code >> (24 - 8 * i)) & 0xff);
  return Frame(kRstStream, 0, stream, payload);
}

inline uint32_t ReadUint32(std::string_view bytes) {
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

  // A unary call through the session; its stream id. Without `end_request`
  // the request stays open after the message (its bytes still follow the
  // server's windows).
  int32_t SubmitCall(std::string_view path, std::string_view message, const Headers& metadata = {},
                     bool end_request = true) {
    Headers headers = RequestHeaders(path);
    headers.insert(headers.end(), metadata.begin(), metadata.end());
    return Submit(std::move(headers),
                  std::make_unique<Body>(Body{Prefixed(message), 0, end_request}));
  }

  // A call whose one message is `size` bytes of filler, made as it is sent
  // (so that the test itself holds none of it); the request stays open.
  int32_t SubmitUnendedFiller(std::string_view path, size_t size) {
    auto body = std::make_unique<Body>(Body{Prefixed(""), 0, false});
    for (int i = 0; i < 4; ++i)
      body->bytes[1 + i] = static_cast<char>((size >> (24 - 8 * i)) & 0xff);
    body->filler = size;
    return Submit(RequestHeaders(path), std::move(body));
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
                 std::chrono::milliseconds patience = std::chrono::seconds(30)) {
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
  // Reads what has arrived, without waiting.
  void Drain() {
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (closed_ || poll(&p, 1, 0) <= 0) return;
      char buffer[16 * 1024];
      const ssize_t n = read(fd_, buffer, sizeof(buffer));
      if (n <= 0) {
        closed_ = true;
        return;
      }
      Take(std::string_view(buffer, static_cast<size_t>(n)));
    }
  }
  bool ReadUntilClosed() {
    ReadUntil([] { return false; });
    return closed_;
  }

  bool closed() const { return closed_; }
  // Streams the server reset with `code`.
  int resets(uint32_t code) const {
    int n = 0;
    for (const auto& [id, seen] : streams_) n += seen.reset == code ? 1 : 0;
    return n;
  }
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
    bool end;
    size_t filler = 0;  // bytes of 'm' after `bytes`
  };

  int32_t Submit(Headers headers, std::unique_ptr<Body> body) {
    std::vector<nghttp2_nv> nva;
    for (auto& [name, value] : headers) {
      nva.push_back({reinterpret_cast<uint8_t*>(name.data()),
                     reinterpret_cast<uint8_t*>(value.data()), name.size(), value.size(),
                     NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_data_provider provider;
    provider.source.ptr = body.get();
    provider.read_callback = [](nghttp2_session*, int32_t, uint8_t* buf, size_t length,
                                uint32_t* flags, nghttp2_data_source* source, void*) -> ssize_t {
      auto* b = static_cast<Body*>(source->ptr);
      const size_t total = b->bytes.size() + b->filler;
      const size_t n = std::min(length, total - b->sent);
      for (size_t i = 0; i < n; ++i) {
        const size_t at = b->sent + i;
        buf[i] = at < b->bytes.size() ? static_cast<uint8_t>(b->bytes[at]) : uint8_t{'m'};
      }
      b->sent += n;
      if (b->sent == total) {
        if (!b->end) return n > 0 ? static_cast<ssize_t>(n) : ssize_t{NGHTTP2_ERR_DEFERRED};
        *flags |= NGHTTP2_DATA_FLAG_EOF;
      }
      return static_cast<ssize_t>(n);
    };
    const int32_t id =
        nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), &provider, nullptr);
    bodies_.push_back(std::move(body));
    Flush();
    return id;
  }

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
  explicit RunningServer(MethodHandler handler, ConnectionLimits limits = ConnectionLimits())
      : corvex::testing::RunningServer(Options(limits), [&handler](RpcServer& server) {
          MethodDesc method;
          method.name = "echo";
          method.label = "/Test/Echo";
          method.request_prototype = &AddUsePersonReq::default_instance();
          method.handler = std::move(handler);
          server.RegisterService(ServiceDesc{"Test", {std::move(method)}, "test.proto"});
        }) {}

 private:
  static RpcServerOptions Options(const ConnectionLimits& limits) {
    RpcServerOptions options;
    options.max_operations = 0;
    options.connection_limits = limits;
    return options;
  }
};

using corvex::testing::Echo;
using corvex::testing::Request;

// The echo of Request(id) arrived whole with status OK.
inline void ExpectEcho(const StreamSeen& seen, int64_t id) {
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

inline bool HasGoaway(const H2TestClient& client) { return !client.goaways().empty(); }

}  // namespace corvex::framework::testing
