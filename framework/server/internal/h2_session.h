// The HTTP/2 and gRPC side of one connection, without its socket: bytes in,
// calls opened on the server's routes, answers from the mailbox, bytes out.
// HTTP/2 itself (frames, HPACK, stream states, flow control) is nghttp2's;
// the gRPC framing, the headers a call is made of and the limits are ours.
//
// Kept apart from the socket so that the fuzzer drives exactly what meets a
// caller's bytes.
//
// Thread safety: one thread at a time (the connection's loop).
#pragma once

#include <nghttp2/nghttp2.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "framework/server/internal/call_stream.h"
#include "framework/server/internal/routes.h"

namespace corvex::framework::internal {

// What one connection may cost the server; what a caller sees past each is
// in the README's Operations section.
struct ConnectionLimits {
  // Twice the server's limit of live operations: gRPC clients share one
  // connection among their channels to a server, and a caller must meet the
  // operations limit (refused at once, UNKNOWN) before this one (queued by
  // its client), as grpc++ (unlimited) let it.
  uint32_t max_concurrent_streams = 20000;
  uint32_t max_header_list_bytes = 16 * 1024;
  size_t max_message_bytes = 4 * 1024 * 1024;  // a request message, as grpc++ by default
  // Request bytes held for messages not yet whole, over all streams.
  size_t max_partial_request_bytes = 16 * 1024 * 1024;
  // Answers not yet taken by a caller that reads slowly (or never): past
  // this the connection reads no more requests until they drain.
  size_t max_pending_answer_bytes = 32 * 1024 * 1024;
  // Floods: a peer past these is sent GOAWAY ENHANCE_YOUR_CALM and dropped.
  // Resets: a burst of 1,000 then 33 a second, the figures nghttp2's own
  // later releases and the major HTTP/2 servers settled on after the rapid
  // reset attacks. Pings and SETTINGS count only while the server has sent
  // nothing since the last one, as gRPC's own servers count them, so that a
  // busy caller's flow-control probes never do.
  int reset_burst = 1000;
  int resets_per_second = 33;
  int ping_burst = 100;
  int pings_per_second = 10;
  int max_continuations = 32;          // CONTINUATION frames in one header block
  std::chrono::seconds idle{300};      // no call open nor begun
  std::chrono::seconds stalled{30};    // an answer waiting and no byte taken
  std::chrono::seconds handshake{10};  // from accept to the caller's SETTINGS
};

class H2Session {
 public:
  H2Session(const Routes& routes, std::shared_ptr<Mailbox> mailbox, const ConnectionLimits& limits);
  ~H2Session();
  H2Session(const H2Session&) = delete;
  H2Session& operator=(const H2Session&) = delete;

  // Takes bytes the caller sent; false when the connection must end (the
  // bytes broke the protocol, or a flood): what is left to write says why.
  bool Receive(const uint8_t* data, size_t size);

  // Applies what calls and the server posted.
  void Deliver(std::vector<Letter>& letters);

  // Appends bytes to send to *out, up to about `limit`; false on a fatal error.
  bool Produce(std::string* out, size_t limit);

  // True when there is nothing more to read or write (the stop ended it, or
  // a GOAWAY went out and the last call is answered).
  bool Finished() const;
  bool WantsWrite() const;

  // Answer bytes waiting for the caller's flow-control windows.
  size_t pending_answer_bytes() const { return pending_answer_bytes_; }
  size_t open_streams() const { return streams_.size(); }
  bool got_settings() const { return got_settings_; }
  // Ends the connection with GOAWAY (error code, debug text).
  void Terminate(uint32_t error_code, std::string_view debug);

 private:
  struct Stream;
  class TokenBucket {
   public:
    TokenBucket(int burst, int per_second)
        : burst_(burst), per_second_(per_second), tokens_(burst) {}
    bool Take();

   private:
    const double burst_;
    const double per_second_;
    double tokens_;
    std::chrono::steady_clock::time_point refilled_ = std::chrono::steady_clock::now();
  };

  Stream* Find(int32_t id);
  void OpenCall(Stream& stream);
  void TakeMessages(Stream& stream);
  void HalfClose(Stream& stream);
  void Answer(Stream& stream, grpc::Status status);
  void SendMessage(Stream& stream, std::string framed);
  void Finish(Stream& stream, grpc::Status status);
  void SubmitHeaders(Stream& stream);
  void SubmitTrailersOnly(int32_t id, const grpc::Status& status);
  void SubmitHttpStatus(int32_t id, const char* status);
  void Stop();

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame*, void*);
  static int OnHeader(nghttp2_session*, const nghttp2_frame*, const uint8_t*, size_t,
                      const uint8_t*, size_t, uint8_t, void*);
  static int OnBeginFrame(nghttp2_session*, const nghttp2_frame_hd*, void*);
  static int OnFrame(nghttp2_session*, const nghttp2_frame*, void*);
  static int OnFrameSend(nghttp2_session*, const nghttp2_frame*, void*);
  static int OnDataChunk(nghttp2_session*, uint8_t, int32_t, const uint8_t*, size_t, void*);
  static int OnStreamClose(nghttp2_session*, int32_t, uint32_t, void*);
  static int SendAnswer(nghttp2_session*, nghttp2_frame*, const uint8_t*, size_t,
                        nghttp2_data_source*, void*);
  static ssize_t ReadAnswer(nghttp2_session*, int32_t, uint8_t*, size_t, uint32_t*,
                            nghttp2_data_source*, void*);

  const Routes& routes_;
  const std::shared_ptr<Mailbox> mailbox_;
  const ConnectionLimits limits_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, std::unique_ptr<Stream>> streams_;
  size_t partial_request_bytes_ = 0;
  size_t pending_answer_bytes_ = 0;
  int continuations_ = 0;
  TokenBucket resets_;
  TokenBucket pings_;
  bool sent_since_ping_ = true;
  bool got_settings_ = false;
  bool stopping_ = false;     // the first GOAWAY went out, waiting for the PING's ack
  bool pinged_ = false;       // the stop's PING is submitted
  bool goaway_sent_ = false;  // the last stream id is told
  bool fatal_ = false;
  bool closing_ = false;           // the server ends the connection now
  std::string* output_ = nullptr;  // where Produce gathers bytes, while it runs
};

}  // namespace corvex::framework::internal
