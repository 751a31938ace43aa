/*
 * Requests and replies cross one non-blocking socket, optionally under TLS, in code that reads as
 * if it blocked: where the socket is not ready, WaitFor suspends the calling task, at most until
 * the deadline. Open splits the address, dials it and, given a TLS context, completes the
 * handshake before handing out the connection. Exchange then sends a request and feeds what
 * arrives to the hiredis reader until enough replies are parsed. OpenSSL works on memory buffers
 * alone, so TLS and plain traffic share SocketRead and SocketWrite.
 */
#include "framework/interceptors/internal/redis_connection.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "framework/interceptors/internal/resp.h"
#include "lib/task/resolve.h"
#include "lib/task/wait.h"

namespace corvex::framework::interceptors::internal {
namespace {

std::string SystemError(int code) {
  return std::error_code(code, std::generic_category()).message();
}

// OpenSSL keeps its errors in a queue per thread, and the other tasks of this
// loop run (and may use OpenSSL) whenever this one waits. So the queue is
// cleared right before each call whose outcome matters, and the outcome
// (SSL_get_error and this text) is read right after it, before any wait.
std::string TlsError() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// Waits for `events` on fd until the deadline, suspending the calling task;
// false on time-out.
bool WaitFor(int fd, short events, RedisConnection::Clock::time_point deadline,
             std::string* error) {
  // The clock is read first so that a deadline already past fails at once, without suspending the
  // task.
  if (RedisConnection::Clock::now() >= deadline || task::WaitFd(fd, events, deadline) == 0) {
    *error = "i/o timeout";
    return false;
  }
  return true;
}

// A non-blocking socket connected to one of the host's addresses, or -1. The
// name is looked up off the loop (task::ResolveHost); the caller keeps it for
// the certificate checks.
int Dial(const HostPort& target, RedisConnection::Clock::time_point deadline, std::string* error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  task::Resolved resolved = task::ResolveHost(target.host, target.port, hints);
  if (!resolved.addresses) {
    *error = resolved.error;
    return -1;
  }
  // Addresses are tried in the resolver's order and the first that connects wins. All attempts
  // share one deadline, and a later failure overwrites the error text of an earlier one.
  for (const addrinfo* a = resolved.addresses.get(); a != nullptr; a = a->ai_next) {
    const int fd =
        ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      *error = SystemError(errno);
      continue;
    }
    bool connected = ::connect(fd, a->ai_addr, a->ai_addrlen) == 0;
    if (!connected && errno == EINPROGRESS && WaitFor(fd, POLLOUT, deadline, error)) {
      // A socket turns writable when the connection attempt ends, whether it succeeded or not;
      // SO_ERROR tells which.
      int so_error = 0;
      socklen_t length = sizeof so_error;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &length);
      connected = so_error == 0;
      if (!connected) *error = SystemError(so_error);
    } else if (!connected && errno != EINPROGRESS) {
      *error = SystemError(errno);
    }
    if (connected) {
      // Requests go out at once instead of being held back to be merged with later small writes.
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return fd;
    }
    ::close(fd);
  }
  return -1;
}

bool IsIpLiteral(const std::string& host) {
  // The IPv6-sized buffer has room for an IPv4 address too; only the return codes are used.
  in6_addr buffer;
  return inet_pton(AF_INET, host.c_str(), &buffer) == 1 ||
         inet_pton(AF_INET6, host.c_str(), &buffer) == 1;
}

}  // namespace

SslContext NewSslContext(bool verify, std::string* error) {
  ERR_clear_error();
  SslContext ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) {
    *error = "tls: " + TlsError();
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  if (verify) {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
      *error = "tls: " + TlsError();
      return nullptr;
    }
  } else {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  }
  return ctx;
}

std::unique_ptr<RedisConnection> RedisConnection::Open(std::string_view address, SSL_CTX* tls,
                                                       Clock::time_point deadline,
                                                       std::string* error) {
  const auto target = SplitHostPort(address);
  if (!target) {
    *error = "bad address " + std::string(address);
    return nullptr;
  }
  const int fd = Dial(*target, deadline, error);
  if (fd < 0) {
    *error = "dial " + std::string(address) + ": " + *error;
    return nullptr;
  }
  SSL* ssl = nullptr;
  if (tls != nullptr) {
    ERR_clear_error();
    ssl = SSL_new(tls);
    if (ssl == nullptr) {
      ::close(fd);
      *error = "tls: " + TlsError();
      return nullptr;
    }
    // OpenSSL never sees the socket. It reads from and writes to these two memory BIOs, which the
    // SSL object now owns, and the methods below carry the bytes between them and fd.
    SSL_set_bio(ssl, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
    SSL_set_connect_state(ssl);
    if (IsIpLiteral(target->host)) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), target->host.c_str());
    } else {
      // Server name indication carries host names only, so an IP literal takes the other branch,
      // where the certificate is matched against the address. The name is also what the
      // certificate must match when the context verifies peers.
      SSL_set_tlsext_host_name(ssl, target->host.c_str());
      SSL_set1_host(ssl, target->host.c_str());
    }
  }
  // From here the connection owns fd and ssl, so a failed handshake releases both by destroying
  // it; the returns above must close fd by hand.
  std::unique_ptr<RedisConnection> connection(new RedisConnection(fd, ssl));
  if (ssl != nullptr && !connection->Handshake(deadline, error)) {
    *error = "tls handshake with " + std::string(address) + ": " + *error;
    return nullptr;
  }
  return connection;
}

RedisConnection::RedisConnection(int fd, SSL* ssl)
    : fd_(fd),
      ssl_(ssl),
      reader_(redisReaderCreate()),
      read_buffer_(std::make_unique<char[]>(kBufferSize)),
      tls_write_buffer_(ssl != nullptr ? std::make_unique<char[]>(kBufferSize) : nullptr) {}

RedisConnection::~RedisConnection() {
  if (ssl_ != nullptr) SSL_free(ssl_);
  ::close(fd_);
  redisReaderFree(reader_);
}

bool RedisConnection::Exchange(std::string_view request, std::size_t count,
                               Clock::time_point deadline, std::vector<Reply>* replies,
                               std::string* error) {
  if (!Send(request, deadline, error)) return false;
  // The count includes entries already in *replies. One read may bring several replies or part of
  // one, so the socket is read only when the reader has no complete reply left. After a failure
  // the connection must not be reused: a reply still on its way would be taken for the answer to
  // the next request.
  while (replies->size() < count) {
    void* reply = nullptr;
    if (redisReaderGetReply(reader_, &reply) != REDIS_OK) {
      *error = std::string("protocol error: ") + reader_->errstr;
      return false;
    }
    if (reply != nullptr) {
      replies->emplace_back(static_cast<redisReply*>(reply));
    } else if (!Receive(deadline, error)) {
      return false;
    }
  }
  return true;
}

bool RedisConnection::Handshake(Clock::time_point deadline, std::string* error) {
  for (;;) {
    ERR_clear_error();
    const int rc = SSL_do_handshake(ssl_);
    const int reason = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
    const std::string failure =
        rc == 1 || reason == SSL_ERROR_WANT_READ ? std::string() : TlsError();
    // Sent even when the handshake failed: it may hold the alert that says why.
    if (!FlushTls(deadline, error)) return false;
    // Success is checked after the flush because the last step can itself produce output. A
    // typical run: the first pass wants input and flushes the client's hello, the server's answer
    // is fed to the read BIO, and a later pass returns 1 with the closing message already sent.
    if (rc == 1) return true;
    if (reason != SSL_ERROR_WANT_READ) {
      *error = failure;
      return false;
    }
    char* const buf = read_buffer_.get();
    const long n = SocketRead(buf, kBufferSize, deadline, error);
    if (n <= 0) {
      if (n == 0) *error = "connection closed";
      return false;
    }
    BIO_write(SSL_get_rbio(ssl_), buf, static_cast<int>(n));
  }
}

bool RedisConnection::Send(std::string_view bytes, Clock::time_point deadline, std::string* error) {
  if (ssl_ == nullptr) return SocketWrite(bytes, deadline, error);
  // The write BIO is a growing memory buffer, so SSL_write takes it all.
  ERR_clear_error();
  if (SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) <= 0) {
    *error = TlsError();
    return false;
  }
  return FlushTls(deadline, error);
}

// Feeds the reader one chunk, which need not complete a reply; Exchange calls again if it does
// not.
bool RedisConnection::Receive(Clock::time_point deadline, std::string* error) {
  char* const buf = read_buffer_.get();
  for (;;) {
    if (ssl_ != nullptr) {
      ERR_clear_error();
      // Decrypting comes before the socket read, since an earlier read may have left whole records
      // in the read BIO. Going to the socket first could wait for data that is already here.
      const int n = SSL_read(ssl_, buf, static_cast<int>(kBufferSize));
      if (n > 0) {
        redisReaderFeed(reader_, buf, static_cast<std::size_t>(n));
        return true;
      }
      const int reason = SSL_get_error(ssl_, n);
      if (reason == SSL_ERROR_ZERO_RETURN) {
        *error = "connection closed";
        return false;
      }
      if (reason != SSL_ERROR_WANT_READ) {
        *error = TlsError();
        return false;
      }
      // Post-handshake messages may want an answer before more data comes.
      if (!FlushTls(deadline, error)) return false;
    }
    const long n = SocketRead(buf, kBufferSize, deadline, error);
    if (n <= 0) {
      if (n == 0) *error = "connection closed";
      return false;
    }
    if (ssl_ == nullptr) {
      redisReaderFeed(reader_, buf, static_cast<std::size_t>(n));
      return true;
    }
    // These bytes are still encrypted, so they go to OpenSSL and the loop tries SSL_read again. A
    // partial record just leads to another socket read.
    BIO_write(SSL_get_rbio(ssl_), buf, static_cast<int>(n));
  }
}

bool RedisConnection::FlushTls(Clock::time_point deadline, std::string* error) {
  BIO* out = SSL_get_wbio(ssl_);
  char* const buf = tls_write_buffer_.get();
  while (BIO_ctrl_pending(out) > 0) {
    // Bytes taken from the BIO are gone from it, so a failed write leaves a gap in the TLS stream
    // and the connection cannot carry on.
    const int n = BIO_read(out, buf, static_cast<int>(kBufferSize));
    if (n <= 0) break;
    if (!SocketWrite(std::string_view(buf, static_cast<std::size_t>(n)), deadline, error)) {
      return false;
    }
  }
  return true;
}

bool RedisConnection::SocketWrite(std::string_view bytes, Clock::time_point deadline,
                                  std::string* error) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE, which
    // by default ends the process. A short send only trims the front, and the loop sends the rest.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitFor(fd_, POLLOUT, deadline, error)) return false;
    } else if (n < 0 && errno != EINTR) {
      *error = SystemError(errno);
      return false;
    }
  }
  return true;
}

// Returns the number of bytes read, 0 when the peer has closed, or -1 on failure. Only -1 sets
// *error, so callers supply the text for 0.
long RedisConnection::SocketRead(char* buf, std::size_t size, Clock::time_point deadline,
                                 std::string* error) {
  for (;;) {
    const ssize_t n = ::recv(fd_, buf, size, 0);
    if (n >= 0) return n;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!WaitFor(fd_, POLLIN, deadline, error)) return -1;
    } else if (errno != EINTR) {
      *error = SystemError(errno);
      return -1;
    }
  }
}

}  // namespace corvex::framework::interceptors::internal
