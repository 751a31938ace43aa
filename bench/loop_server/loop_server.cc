/*
 * Serves gRPC calls over plain TCP connections. Accept hands each accepted socket to a task, where
 * Connection::Run alternates between flushing nghttp2's pending output and feeding it the bytes
 * read. The nghttp2 callbacks collect each request in a Stream; the frame that ends the request
 * triggers Answer, which only queues a response. The bytes leave at the next Flush, with
 * ReadAnswer supplying the body as flow control permits. A connection's state is touched by its
 * own task alone, so it needs no lock.
 */
#include "bench/loop_server/loop_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "lib/task/task.h"
#include "lib/task/wait.h"

namespace corvex::bench {
namespace {

// grpc++'s default receive limit, and the 5-byte prefix of every message.
constexpr size_t kMaxMessageBytes = 4 * 1024 * 1024;
constexpr size_t kPrefixBytes = 5;
constexpr char kServicePrefix[] = "/Corvex/";

// gRPC status codes answered here.
constexpr int kResourceExhausted = 8;
constexpr int kUnimplemented = 12;
constexpr int kInternal = 13;

// One request stream from its HEADERS to its close.
struct Stream {
  std::string path;
  std::string content_type;
  std::string body;  // the request's DATA: prefixed messages
  // Once set, body stays empty and later DATA is ignored; Answer reports the condition when the
  // request ends.
  bool too_large = false;
  std::string answer;  // the prefixed response message
  // Bytes of answer already given to nghttp2, never more than answer.size(). It lets ReadAnswer
  // resume where the last DATA frame stopped.
  size_t sent = 0;
};

nghttp2_nv Header(const char* name, std::string_view value) {
  // nghttp2 copies names and values on submit; the casts only satisfy its C API.
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name)),
          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), std::strlen(name),
          value.size(), NGHTTP2_NV_FLAG_NONE};
}

// Constants without destructors: a connection's task may still run while
// the process ends.
constexpr std::string_view kGrpcType = "application/grpc";
constexpr std::string_view kOkStatus = "0";

// gRPC accepts "application/grpc" alone or followed by "+format" or ";params".
bool IsGrpcContentType(std::string_view type) {
  constexpr std::string_view kGrpc = kGrpcType;
  // substr clamps to a shorter type, so the comparison needs no length check first. The character
  // after the 16-byte name then decides: "application/grpc+proto" passes, while
  // "application/grpc-web" fails on its '-'.
  if (type.substr(0, kGrpc.size()) != kGrpc) return false;
  return type.size() == kGrpc.size() || type[kGrpc.size()] == '+' || type[kGrpc.size()] == ';';
}

// One HTTP/2 connection and its calls; lives on the task that serves it.
class Connection {
 public:
  Connection(int fd, const CannedResponses& canned) : fd_(fd), canned_(canned) {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, OnBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, OnHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, OnDataChunk);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, OnFrame);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, OnStreamClose);
    // The session keeps this as the user data of every callback, so the object must stay at one
    // address; that is why copying is deleted.
    nghttp2_session_server_new(&session_, callbacks, this);
    // nghttp2 copied the callback table into the session, so the table can go at once.
    nghttp2_session_callbacks_del(callbacks);
  }
  ~Connection() {
    nghttp2_session_del(session_);
    close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Returns when the peer closes, on a socket error, on a fatal nghttp2 error or when the session
  // has nothing left to read or write. The destructor then closes the socket whichever way the
  // loop ended.
  void Run() {
    // Enough streams that every caller of a load run shares one connection.
    const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 1000}};
    if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 1) != 0) return;
    // On the heap, so that 64 KiB do not come out of the task's stack.
    std::vector<uint8_t> input(64 * 1024);
    for (;;) {
      // Flushing comes before reading: the first pass sends the SETTINGS queued above, and later
      // ones send answers the caller may be waiting for before it sends anything more.
      if (!Flush()) return;
      if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) return;
      const ssize_t n = read(fd_, input.data(), input.size());
      if (n > 0) {
        // Runs the callbacks below for every complete piece of the input, so several calls may be
        // answered within this one line.
        if (nghttp2_session_mem_recv(session_, input.data(), static_cast<size_t>(n)) < 0) return;
      } else if (n == 0) {
        return;
      } else if (errno == EAGAIN) {
        task::WaitFd(fd_, POLLIN);
      } else if (errno != EINTR) {
        return;
      }
    }
  }

 private:
  // Writes everything nghttp2 has to send. Answers made while reading leave
  // here in one write, which is most of what inline handling saves.
  bool Flush() {
    output_.clear();
    for (;;) {
      const uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session_, &data);
      // The pointer nghttp2 returns is valid only until the next mem_send, hence the copy into
      // output_.
      if (n < 0) return false;
      // Zero also means that flow control holds back the rest of an answer. Run then reads on, and
      // the caller's WINDOW_UPDATE lets a later Flush continue it.
      if (n == 0) break;
      output_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    }
    size_t done = 0;
    while (done < output_.size()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
      // would end the process. A short write just advances done, and the loop sends the remainder.
      const ssize_t n = send(fd_, output_.data() + done, output_.size() - done, MSG_NOSIGNAL);
      if (n >= 0) {
        done += static_cast<size_t>(n);
      } else if (errno == EAGAIN) {
        task::WaitFd(fd_, POLLOUT);
      } else if (errno != EINTR) {
        return false;
      }
    }
    return true;
  }

  Stream* Find(int32_t stream_id) {
    const auto it = streams_.find(stream_id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  // Decodes the call, answers it from the captured responses and queues the
  // answer: all of it on this connection's task.
  void Answer(int32_t stream_id, Stream& stream) {
    if (!IsGrpcContentType(stream.content_type)) {
      const nghttp2_nv headers[] = {Header(":status", "415")};
      nghttp2_submit_response(session_, stream_id, headers, 1, nullptr);
      return;
    }
    const size_t prefix = sizeof(kServicePrefix) - 1;
    // "/Corvex/buyProductList" yields "buyProductList". Another service yields an empty name,
    // which is refused below like an unknown method.
    const std::string method = stream.path.compare(0, prefix, kServicePrefix) == 0
                                   ? stream.path.substr(prefix)
                                   : std::string();
    // Checked ahead of the body, so an unknown method gets UNIMPLEMENTED even when its message is
    // too large or malformed.
    std::unique_ptr<google::protobuf::Message> request = NewRequest(method);
    if (!request) return TrailersOnly(stream_id, kUnimplemented, "");
    if (stream.too_large) {
      return TrailersOnly(stream_id, kResourceExhausted, "received message larger than max");
    }
    const std::string& body = stream.body;
    if (body.size() < kPrefixBytes) return TrailersOnly(stream_id, kInternal, "no request message");
    const auto* bytes = reinterpret_cast<const unsigned char*>(body.data());
    // The length is big-endian after the flag byte: 00 00 01 2C gives 256 + 44 = 300, so the body
    // must be exactly 305 bytes. A second message or a truncated one fails the comparison below.
    const size_t length = (size_t{bytes[1]} << 24) | (size_t{bytes[2]} << 16) |
                          (size_t{bytes[3]} << 8) | size_t{bytes[4]};
    if (body.size() != kPrefixBytes + length) {
      return TrailersOnly(stream_id, kInternal, "malformed request message");
    }
    if (bytes[0] != 0) return TrailersOnly(stream_id, kUnimplemented, "compressed request");
    // The cast to int cannot overflow, since OnDataChunk keeps the body within the prefix plus 4
    // MiB and the length has just been matched to it.
    if (!request->ParseFromArray(body.data() + kPrefixBytes, static_cast<int>(length))) {
      return TrailersOnly(stream_id, kInternal, "undecodable request");
    }

    // A fresh message per call, as the other floors make one.
    std::unique_ptr<google::protobuf::Message> response = NewResponse(method);
    // Without a captured answer the response stays empty and still goes out with status OK, as a
    // bare prefix of length zero.
    if (const google::protobuf::Message* canned = canned_.Find(method, *request)) {
      response->CopyFrom(*canned);
    }
    // This call also caches the sizes of nested messages that SerializeWithCachedSizesToArray
    // relies on, so the response must not change between the two.
    const size_t size = response->ByteSizeLong();
    stream.answer.resize(kPrefixBytes + size);
    stream.answer[0] = 0;
    for (int i = 0; i < 4; ++i) {
      stream.answer[static_cast<size_t>(1 + i)] = static_cast<char>((size >> (24 - 8 * i)) & 0xff);
    }
    response->SerializeWithCachedSizesToArray(
        reinterpret_cast<uint8_t*>(stream.answer.data() + kPrefixBytes));

    const nghttp2_nv headers[] = {Header(":status", "200"), Header("content-type", kGrpcType)};
    nghttp2_data_provider provider;
    // nghttp2 keeps this raw pointer until the answer is out; the Stream stays in streams_ until
    // OnStreamClose erases it.
    provider.source.ptr = &stream;
    provider.read_callback = ReadAnswer;
    nghttp2_submit_response(session_, stream_id, headers, 2, &provider);
  }

  // An answer without a message: one HEADERS frame that ends the stream.
  void TrailersOnly(int32_t stream_id, int code, const std::string& message) {
    const std::string grpc_status = std::to_string(code);
    nghttp2_nv headers[] = {Header(":status", "200"), Header("content-type", kGrpcType),
                            Header("grpc-status", grpc_status), Header("grpc-message", message)};
    // With no data provider nghttp2 sets END_STREAM on the HEADERS frame. An empty message leaves
    // out grpc-message, the last entry of the array.
    nghttp2_submit_response(session_, stream_id, headers, message.empty() ? 3 : 4, nullptr);
  }

  // The answer's DATA, then the trailers once it is all out; nghttp2 calls
  // this only as far as the caller's flow-control windows allow.
  static ssize_t ReadAnswer(nghttp2_session* session, int32_t stream_id, uint8_t* buf,
                            size_t length, uint32_t* data_flags, nghttp2_data_source* source,
                            void*) {
    auto* stream = static_cast<Stream*>(source->ptr);
    const size_t n = std::min(length, stream->answer.size() - stream->sent);
    std::memcpy(buf, stream->answer.data() + stream->sent, n);
    stream->sent += n;
    // EOF ends the DATA, while NO_END_STREAM keeps the stream open for the trailers, which carry
    // the grpc-status the client needs. An answer of 20000 bytes read in pieces of up to 16384
    // gets there on the second call, with 3616 bytes.
    if (stream->sent == stream->answer.size()) {
      *data_flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
      const nghttp2_nv trailers[] = {Header("grpc-status", kOkStatus)};
      if (nghttp2_submit_trailer(session, stream_id, trailers, 1) != 0) {
        return NGHTTP2_ERR_CALLBACK_FAILURE;
      }
    }
    return static_cast<ssize_t>(n);
  }

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    auto* self = static_cast<Connection*>(user_data);
    // Only the HEADERS that open a request create a Stream. Trailing HEADERS have another
    // category, so they do not replace the body collected so far.
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      self->streams_[frame->hd.stream_id] = std::make_unique<Stream>();
    }
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t name_length, const uint8_t* value, size_t value_length, uint8_t,
                      void* user_data) {
    auto* self = static_cast<Connection*>(user_data);
    Stream* stream = self->Find(frame->hd.stream_id);
    if (stream == nullptr) return 0;
    const std::string_view key(reinterpret_cast<const char*>(name), name_length);
    const std::string_view text(reinterpret_cast<const char*>(value), value_length);
    if (key == ":path") stream->path = text;
    if (key == "content-type") stream->content_type = text;
    return 0;
  }

  static int OnDataChunk(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data,
                         size_t length, void* user_data) {
    auto* self = static_cast<Connection*>(user_data);
    Stream* stream = self->Find(stream_id);
    if (stream == nullptr || stream->too_large) return 0;
    // A body of exactly 5 + 4194304 bytes is still accepted; one byte more is not.
    if (stream->body.size() + length > kPrefixBytes + kMaxMessageBytes) {
      // The rest is read and dropped: memory stays bounded by the limit.
      stream->too_large = true;
      // Swapping with a temporary releases the buffer, where clear() would keep its capacity.
      std::string().swap(stream->body);
      return 0;
    }
    stream->body.append(reinterpret_cast<const char*>(data), length);
    return 0;
  }

  // nghttp2 calls this after the header or data callbacks of the same frame, so the Stream is
  // complete when END_STREAM is seen. A request of HEADERS alone also reaches Answer, with an
  // empty body.
  static int OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    auto* self = static_cast<Connection*>(user_data);
    if ((frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
      if (Stream* stream = self->Find(frame->hd.stream_id)) {
        self->Answer(frame->hd.stream_id, *stream);
      }
    }
    return 0;
  }

  static int OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t, void* user_data) {
    // Frees the request and its answer, including when the caller resets the stream before the
    // answer is all out.
    static_cast<Connection*>(user_data)->streams_.erase(stream_id);
    return 0;
  }

  const int fd_;
  const CannedResponses& canned_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, std::unique_ptr<Stream>> streams_;
  std::string output_;
};

}  // namespace

void ServeConnection(int fd, const CannedResponses& canned) {
  Connection connection(fd, canned);
  connection.Run();
}

int LoopServer::Start(const std::string& host_port, std::string* error) {
  const size_t colon = host_port.rfind(':');
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Only a dotted IPv4 address passes: "localhost:50051" is refused. The colon test comes first
  // because the substr relies on it.
  if (colon == std::string::npos ||
      inet_pton(AF_INET, host_port.substr(0, colon).c_str(), &address.sin_addr) != 1) {
    *error = "bad listen address " + host_port + " (want IPv4:PORT)";
    return 0;
  }
  address.sin_port = htons(static_cast<uint16_t>(std::stoi(host_port.substr(colon + 1))));
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  socklen_t length = sizeof address;
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      listen(listen_fd_, 1024) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    *error = "cannot listen on " + host_port + ": " + std::strerror(errno);
    if (listen_fd_ >= 0) close(listen_fd_);
    // Marks the server as not started, so that Stop returns early instead of joining a thread that
    // never ran.
    listen_fd_ = -1;
    return 0;
  }
  acceptor_ = std::thread([this] { Accept(); });
  // getsockname has overwritten address, so for port 0 this is the port the kernel picked.
  return ntohs(address.sin_port);
}

void LoopServer::Accept() {
  for (;;) {
    // Run depends on SOCK_NONBLOCK: its read and send must return EAGAIN for the task to wait,
    // rather than block the whole loop thread.
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::fprintf(stderr, "accept: %s\n", std::strerror(errno));
        std::fflush(stderr);
        continue;
      }
      return;  // the socket was shut down by Stop
    }
    const int on = 1;
    // Sends small answers at once instead of letting Nagle's algorithm hold them for an
    // acknowledgement.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // The task captures the responses themselves and not this, because a connection may outlive
    // the server object.
    const CannedResponses& canned = canned_;
    try {
      task::Spawn([fd, &canned] { ServeConnection(fd, canned); });
    } catch (const std::bad_alloc&) {
      // No Connection took ownership of the socket, so it is closed here; the acceptor goes on
      // with the next one.
      close(fd);
    }
  }
}

void LoopServer::Stop() {
  // Makes a second call harmless, such as the destructor's after an explicit Stop.
  if (listen_fd_ < 0) return;
  // Wakes the blocked accept(2) with an error.
  shutdown(listen_fd_, SHUT_RDWR);
  // Joined before the close, so that Accept cannot use a descriptor number that the system has
  // already given to something else.
  acceptor_.join();
  close(listen_fd_);
  listen_fd_ = -1;
}

}  // namespace corvex::bench
