// The HTTP/2 side of one connection, without its socket: bytes in, calls
// opened on the server's routes, answers from the mailbox, bytes out.
// HTTP/2 itself (frames, HPACK, stream states, flow control) is nghttp2's;
// this drives it and holds the limits: what a connection may hold, its
// clocks, the floods it refuses, the stop. What a stream means to gRPC (the
// call its headers make, its messages, the answer's trailers) is
// grpc/grpc_stream.h.
//
// Kept apart from the socket so that the fuzzer drives exactly what meets a
// caller's bytes.
//
// Thread safety: one thread at a time (the connection's loop).
#pragma once

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "framework/server/internal/grpc/call_stream.h"
#include "framework/server/internal/grpc/grpc_stream.h"
#include "framework/server/internal/grpc/routes.h"
#include "framework/server/internal/http2/memory_budget.h"
#include "framework/server/server_options.h"

namespace corvex::framework::internal {

class H2Session {
 public:
  using Clock = std::chrono::steady_clock;

  // `budget`, when given, is the server's, shared by its connections.
  H2Session(const Routes& routes, std::shared_ptr<Mailbox> mailbox, const ConnectionLimits& limits,
            MemoryBudget* budget = nullptr);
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

  // The connection's clocks: the preface, the idle limit, answers stalled on
  // the caller, requests past their deadline. When the next one is due, and
  // what is due at `now` (false: the connection must end; its GOAWAY is
  // queued).
  Clock::time_point NextDeadline() const;
  bool Tick(Clock::time_point now);

  // True when there is nothing more to read or write (the stop ended it, or
  // a GOAWAY went out and the last call is answered).
  bool Finished() const;
  bool WantsWrite() const;

  // What the connection holds for its caller now (requests, answers wherever
  // they wait, frames queued), by what it allocated; the held byte caps bound it.
  int64_t held_request_bytes() const { return request_bytes_; }
  // All of it, its streams' own state included.
  int64_t held_bytes() const;
  // Calls opened since the connection began.
  uint64_t calls_opened() const { return calls_opened_; }
  int64_t held_answer_bytes() const;
  // Ends the connection with GOAWAY (error code, debug text).
  void Terminate(uint32_t error_code, std::string_view debug);
  // Why the server ended the connection for a limit the caller crossed
  // (the GOAWAY's debug text), or empty.
  const std::string& ended_for() const { return ended_for_; }

 private:
  struct Stream;
  class TokenBucket {
   public:
    TokenBucket(int burst, int per_second)
        : burst_(burst), per_second_(per_second), tokens_(burst) {}
    bool Take();
    void GiveBack() { tokens_ = std::min(burst_, tokens_ + 1); }

   private:
    const double burst_;
    const double per_second_;
    double tokens_;
    Clock::time_point refilled_ = Clock::now();
  };

  Stream* Find(int32_t id);
  bool TakesNewStreams() const;
  void OpenCall(Stream& stream);
  void TakeMessages(Stream& stream);
  void HalfClose(Stream& stream);
  void Answer(Stream& stream, grpc::Status status);
  void SendMessage(Stream& stream, std::string framed);
  void Finish(Stream& stream, grpc::Status status);
  void SubmitHeaders(Stream& stream);
  void SubmitTrailersOnly(int32_t id, const grpc::Status& status);
  void SubmitHttpStatus(int32_t id, const char* status);
  void EndRequest(Stream& stream);
  void EndCall(Stream& stream);
  void Charge(Stream& stream, int64_t bytes);
  void Account();
  void Stop();
  void TellLastStream();
  bool Within(TokenBucket& bucket, std::string_view flood);

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame*, void*);
  static int OnHeader(nghttp2_session*, const nghttp2_frame*, const uint8_t*, size_t,
                      const uint8_t*, size_t, uint8_t, void*);
  static int OnBeginFrame(nghttp2_session*, const nghttp2_frame_hd*, void*);
  static int OnFrame(nghttp2_session*, const nghttp2_frame*, void*);
  static int OnInvalidFrame(nghttp2_session*, const nghttp2_frame*, int, void*);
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
  MemoryBudget* const budget_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, std::unique_ptr<Stream>> streams_;
  // Requests not yet ended, by when they must have.
  std::set<std::pair<Clock::time_point, int32_t>> request_deadlines_;
  int64_t request_bytes_ = 0;  // what the streams hold of their requests
  int64_t answer_bytes_ = 0;   // answer messages not yet taken by nghttp2
  int64_t published_ = 0;      // what the budget was last told
  int calls_in_progress_ = 0;
  uint64_t calls_opened_ = 0;
  int continuations_ = 0;
  TokenBucket resets_;
  TokenBucket pings_;
  TokenBucket frames_;
  bool sent_since_ping_ = true;
  int window_update_credit_ = 2;  // WINDOW_UPDATEs the streams and answer frames allow
  bool got_settings_ = false;
  const Clock::time_point accepted_ = Clock::now();
  Clock::time_point idle_since_ = accepted_;     // the last call's end
  Clock::time_point last_progress_ = accepted_;  // an answer byte went out, or began waiting

  // The stop, as the caller is told it: first that it ends (GOAWAY with the
  // highest stream id), then a PING whose ack proves that every stream the
  // caller opened before has arrived, then the last stream served.
  enum class StopState { kServing, kAnnounced, kPinged, kLastStreamTold };
  StopState stop_ = StopState::kServing;
  Clock::time_point stop_pinged_;  // when the stop's PING went out
  bool fatal_ = false;    // a GOAWAY with an error is queued, or the bytes broke the protocol
  bool closing_ = false;  // the server ends the connection now
  std::string* output_ = nullptr;  // where Produce gathers bytes, while it runs
  std::string ended_for_;
};

}  // namespace corvex::framework::internal
