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

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "framework/server/internal/call_stream.h"
#include "framework/server/internal/memory_budget.h"
#include "framework/server/internal/routes.h"

namespace corvex::framework::internal {

// What one connection, and all of them together, may cost the server; what a
// caller sees past each is in the README's Operations section.
struct ConnectionLimits {
  // Twice the server's limit of live operations: gRPC clients share one
  // connection among their channels to a server, and a caller must meet the
  // operations limit (refused at once, UNKNOWN) before this one (queued by
  // its client), as grpc++ (unlimited) let it.
  uint32_t max_concurrent_streams = 20000;
  uint32_t max_header_list_bytes = 16 * 1024;
  size_t max_message_bytes = 4 * 1024 * 1024;  // a request message, as grpc++ by default
  // What the connection holds of its callers' requests, by what it
  // allocated: header metadata and messages, whole or partial, until each
  // call is answered (the streams' own state is bounded by their number).
  // Past it new streams are refused (REFUSED_STREAM) and a call that sends
  // more is answered RESOURCE_EXHAUSTED.
  size_t max_request_bytes = 16 * 1024 * 1024;
  // Answers not yet taken by a caller that reads slowly (or never), wherever
  // they wait: past this new streams are refused until they drain.
  size_t max_answer_bytes = 32 * 1024 * 1024;
  // Floods: a peer past these is sent GOAWAY ENHANCE_YOUR_CALM and dropped.
  // Resets, received or provoked (a frame that makes the server reset its
  // stream): a burst of 1,000 then 33 a second, the figures nghttp2's own
  // later releases and the major HTTP/2 servers settled on after the rapid
  // reset attacks; every call answered in full earns one back, so a busy
  // client that cancels some of its calls never runs out. Pings and SETTINGS
  // count only while the server has sent nothing since the last one, as
  // gRPC's own servers count them, so that a busy caller's flow-control
  // probes never do; WINDOW_UPDATE only beyond two for each stream opened
  // and each answer frame sent (the stream's and the connection's). Frames that carry nothing a
  // call needs (PRIORITY, empty DATA) and streams refused count against
  // `frame_burst` and `frames_per_second`.
  int reset_burst = 1000;
  int resets_per_second = 33;
  int ping_burst = 100;
  int pings_per_second = 10;
  int frame_burst = 1000;
  int frames_per_second = 100;
  int max_continuations = 32;  // CONTINUATION frames in one header block
  // What a connection's reader handles before the other tasks of its loop
  // get their turn: bytes, and calls opened (whose answers are made, and
  // counted against the caps above, only then).
  size_t read_bytes_per_turn = 64 * 1024;
  uint64_t calls_per_turn = 64;
  std::chrono::seconds idle{300};      // from the end of the last call
  std::chrono::seconds stalled{30};    // answers waiting and no byte taken
  std::chrono::seconds handshake{10};  // from accept to the caller's SETTINGS
  // A request that has not ended by its grpc-timeout is answered
  // DEADLINE_EXCEEDED; one with no grpc-timeout must end within this.
  std::chrono::seconds request_time_limit{60};

  // For the whole server.
  int max_connections = 5000;
  // What all connections together may hold, each connection's own cost
  // included; well under the pod's memory limit (deploy/kubernetes), which
  // also holds the operations' own memory.
  int64_t max_held_bytes = 192 * 1024 * 1024;
};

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
  void Refuse(int32_t id);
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
