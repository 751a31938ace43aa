/*
 * Makes one gRPC call by hand with nghttp2 over a blocking IPv4 socket. H2Call connects, queues
 * the settings and the request, and then alternates between sending what nghttp2 has pending and
 * feeding it what the socket delivers. nghttp2 calls back into the functions here, which collect
 * headers, data and the end of the stream in one Answer. The loop ends when the stream closes,
 * something fails or patience runs out, and the Answer is then turned into a RawReply.
 */
#include "tests/support/h2_call.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <map>

namespace corvex::testing {
namespace {

using Clock = std::chrono::steady_clock;

// What came back on the call's stream; trailers overwrite the headers' values.
struct Answer {
  // Kept here because nghttp2 hands its callbacks a single user pointer, and Send needs the
  // socket.
  int fd = -1;
  std::map<std::string, std::string> headers;
  std::string data;
  bool closed = false;
  uint32_t reset = 0;  // the stream's error code, when it was reset
};

struct Body {
  std::string bytes;
  size_t sent = 0;
};

// Loops because a send may take part of the data, and reports the full length once all is written.
// MSG_NOSIGNAL turns a connection closed by the server into an error return instead of a SIGPIPE
// that would end the test process.
ssize_t Send(nghttp2_session*, const uint8_t* data, size_t length, int, void* user) {
  const int fd = static_cast<Answer*>(user)->fd;
  size_t written = 0;
  while (written < length) {
    const ssize_t n = ::send(fd, data + written, length - written, MSG_NOSIGNAL);
    if (n <= 0) return NGHTTP2_ERR_CALLBACK_FAILURE;
    written += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(length);
}

int OnHeader(nghttp2_session*, const nghttp2_frame*, const uint8_t* name, size_t name_length,
             const uint8_t* value, size_t value_length, uint8_t, void* user) {
  static_cast<Answer*>(user)
      ->headers[std::string(reinterpret_cast<const char*>(name), name_length)] =
      std::string(reinterpret_cast<const char*>(value), value_length);
  return 0;
}

// A message can arrive in several chunks, so they are appended and its prefix is parsed after the
// stream has closed.
int OnData(nghttp2_session*, uint8_t, int32_t, const uint8_t* data, size_t length, void* user) {
  static_cast<Answer*>(user)->data.append(reinterpret_cast<const char*>(data), length);
  return 0;
}

int OnClose(nghttp2_session*, int32_t, uint32_t error_code, void* user) {
  auto* answer = static_cast<Answer*>(user);
  answer->closed = true;
  answer->reset = error_code;
  return 0;
}

// nghttp2 asks again until it sees the EOF flag, and `sent` remembers the position between calls.
// The flag goes out with the last bytes and closes the client's side of the stream, which tells
// the server that the request is complete.
ssize_t ReadBody(nghttp2_session*, int32_t, uint8_t* buffer, size_t length, uint32_t* flags,
                 nghttp2_data_source* source, void*) {
  auto* body = static_cast<Body*>(source->ptr);
  const size_t n = std::min(length, body->bytes.size() - body->sent);
  std::copy_n(body->bytes.data() + body->sent, n, buffer);
  body->sent += n;
  if (body->sent == body->bytes.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

// The message with gRPC's 5-byte prefix: not compressed, its length.
std::string Prefixed(const std::string& message) {
  // The first byte stays 0 for "not compressed"; the length follows with its highest byte first. A
  // message of 300 bytes gets 00 00 00 01 2C, and an empty one five zero bytes.
  std::string bytes(5, '\0');
  for (int i = 0; i < 4; ++i) {
    bytes[1 + i] = static_cast<char>((message.size() >> (24 - 8 * i)) & 0xff);
  }
  return bytes + message;
}

// Takes a numeric IPv4 address, so "localhost:4000" gives -1. The caller owns the returned
// descriptor; on failure none is left open.
int Connect(const std::string& target) {
  const size_t colon = target.rfind(':');
  if (colon == std::string::npos) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(std::stoi(target.substr(colon + 1))));
  if (inet_pton(AF_INET, target.substr(0, colon).c_str(), &address.sin_addr) != 1) return -1;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

RawReply NoAnswer(const std::string& why) {
  RawReply reply;
  reply.code = grpc::StatusCode::UNKNOWN;
  reply.message = "no answer: " + why;
  return reply;
}

}  // namespace

RawReply H2Call(const std::string& target, const std::string& path, const std::string& request,
                const std::vector<std::pair<std::string, std::string>>& headers,
                std::chrono::seconds patience) {
  Answer answer;
  answer.fd = Connect(target);
  if (answer.fd < 0) return NoAnswer("cannot connect to " + target);

  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_send_callback(callbacks, Send);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, OnHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, OnData);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, OnClose);
  nghttp2_session* session = nullptr;
  nghttp2_session_client_new(&session, callbacks, &answer);
  // The session has its own copy of the callbacks, so the table can go now. It keeps the pointer
  // to `answer`, however, which therefore has to outlive the session.
  nghttp2_session_callbacks_del(callbacks);

  // HTTP/2 wants the names that start with a colon before all others, so the caller's headers are
  // added at the end. gRPC requires "te: trailers".
  std::vector<std::pair<std::string, std::string>> all = {{":method", "POST"},
                                                          {":scheme", "http"},
                                                          {":path", path},
                                                          {":authority", target},
                                                          {"content-type", "application/grpc"},
                                                          {"te", "trailers"}};
  all.insert(all.end(), headers.begin(), headers.end());
  std::vector<nghttp2_nv> nva;
  for (auto& [name, value] : all) {
    // These entries point into the strings of `all`, so `all` must not change until the request is
    // submitted; nghttp2 copies names and values then.
    nva.push_back({reinterpret_cast<uint8_t*>(name.data()),
                   reinterpret_cast<uint8_t*>(value.data()), name.size(), value.size(),
                   NGHTTP2_NV_FLAG_NONE});
  }
  // The provider keeps a pointer to this body and reads it during later sends, so it has to live
  // as long as the session.
  Body body{Prefixed(request)};
  nghttp2_data_provider provider;
  provider.source.ptr = &body;
  provider.read_callback = ReadBody;
  // Submitted before the request because SETTINGS must be the client's first frame on the
  // connection.
  nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0);
  nghttp2_submit_request(session, nullptr, nva.data(), nva.size(), &provider, nullptr);

  std::string failure;
  const auto give_up = Clock::now() + patience;
  while (!answer.closed && failure.empty()) {
    // Runs in every round, since nghttp2 also queues replies to what it received, such as settings
    // acknowledgements and window updates; without them the server could stall.
    if (nghttp2_session_send(session) != 0) {
      failure = "the request could not be sent";
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - Clock::now());
    if (left.count() <= 0) {
      failure = "nothing ended the call within " + std::to_string(patience.count()) + " s";
      break;
    }
    pollfd readable{answer.fd, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the top, where the time left is computed again
    // and ends the loop if it is used up.
    if (::poll(&readable, 1, static_cast<int>(left.count())) <= 0) continue;
    uint8_t buffer[16 * 1024];
    const ssize_t n = ::read(answer.fd, buffer, sizeof(buffer));
    if (n <= 0) {
      failure = "the server closed the connection";
    } else if (nghttp2_session_mem_recv(session, buffer, static_cast<size_t>(n)) < 0) {
      failure = "the server's frames did not decode";
    }
  }
  nghttp2_session_del(session);
  ::close(answer.fd);
  if (!failure.empty()) return NoAnswer(failure);
  // A server may reset with NO_ERROR after a complete answer, so that code is not a failure and
  // the status is still read.
  if (answer.reset != NGHTTP2_NO_ERROR) {
    return NoAnswer("the server reset the stream with code " + std::to_string(answer.reset));
  }

  RawReply reply;
  const auto status = answer.headers.find("grpc-status");
  // Headers and trailers share one map, so the status is found both after a message and in an
  // answer that has no body.
  if (status == answer.headers.end()) return NoAnswer("no grpc-status");
  reply.code = static_cast<grpc::StatusCode>(std::stoi(status->second));
  if (const auto message = answer.headers.find("grpc-message"); message != answer.headers.end()) {
    reply.message = message->second;
  }
  // Undoes Prefixed: 00 00 00 00 02 08 01 gives length 2 and bytes 08 01. With less than a whole
  // prefix, as in an error without a message, bytes is left unset; substr stops at the end if less
  // data came than announced.
  if (answer.data.size() >= 5) {
    size_t length = 0;
    for (int i = 1; i <= 4; ++i) length = (length << 8) | static_cast<uint8_t>(answer.data[i]);
    reply.bytes = answer.data.substr(5, length);
  }
  return reply;
}

}  // namespace corvex::testing
