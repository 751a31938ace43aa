// One connection to a Redis server, plain TCP or TLS, with every operation
// bounded by a deadline so that a hung server cannot hold a call forever.
//
// TLS runs OpenSSL over memory buffers: this class moves the bytes between
// them and the socket itself, so both forms share one path for I/O, time-outs
// and SIGPIPE-free writes, and replies are parsed by hiredis' reader.
//
// Not thread-safe: one user at a time (the pool hands it out). Open and
// Exchange suspend the calling task (lib/task) while they wait for the
// server, never past their deadline.
#pragma once

#include <hiredis/hiredis.h>
#include <openssl/ssl.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace corvex::framework::interceptors::internal {

struct ReplyDeleter {
  void operator()(redisReply* reply) const { freeReplyObject(reply); }
};
using Reply = std::unique_ptr<redisReply, ReplyDeleter>;

struct SslCtxDeleter {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using SslContext = std::unique_ptr<SSL_CTX, SslCtxDeleter>;

// A client context; with verify, the server's certificate must chain to the
// system's trust store and name the host.
SslContext NewSslContext(bool verify, std::string* error);

class RedisConnection {
 public:
  using Clock = std::chrono::steady_clock;

  // Connects (and shakes hands, with tls set) to "host:port", with
  // TCP_NODELAY. A host name is looked up off the loop (lib/task/resolve.h)
  // and its addresses tried in order; the certificate must name the host as
  // written in the address. tls may be null; it must outlive the connection.
  static std::unique_ptr<RedisConnection> Open(std::string_view address, SSL_CTX* tls,
                                               Clock::time_point deadline, std::string* error);
  ~RedisConnection();

  RedisConnection(const RedisConnection&) = delete;
  RedisConnection& operator=(const RedisConnection&) = delete;

  // The connected socket, for checks of its options.
  int socket() const { return fd_; }

  // Sends the encoded commands and reads `count` replies, in order.
  bool Exchange(std::string_view request, std::size_t count, Clock::time_point deadline,
                std::vector<Reply>* replies, std::string* error);

 private:
  RedisConnection(int fd, SSL* ssl);

  bool Handshake(Clock::time_point deadline, std::string* error);
  bool Send(std::string_view bytes, Clock::time_point deadline, std::string* error);
  bool Receive(Clock::time_point deadline, std::string* error);  // feeds the reader
  bool FlushTls(Clock::time_point deadline, std::string* error);
  bool SocketWrite(std::string_view bytes, Clock::time_point deadline, std::string* error);
  // Bytes read into buf; 0 at end of stream; -1 on error or deadline.
  long SocketRead(char* buf, std::size_t size, Clock::time_point deadline, std::string* error);

  const int fd_;
  SSL* const ssl_;  // Owned; null for plain TCP.
  redisReader* const reader_;
  // Read and TLS write buffers on the heap: the connection is used on tasks,
  // whose stacks are too small for buffers of this size.
  static constexpr std::size_t kBufferSize = 16 * 1024;
  const std::unique_ptr<char[]> read_buffer_;
  const std::unique_ptr<char[]> tls_write_buffer_;  // null for plain TCP
};

}  // namespace corvex::framework::interceptors::internal
