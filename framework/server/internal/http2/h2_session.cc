#include "framework/server/internal/http2/h2_session.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "framework/server/internal/grpc/grpc_stream.h"
#include "framework/server/internal/grpc/grpc_wire.h"
#include "framework/server/stop_timeline.h"

namespace corvex::framework::internal {
namespace {

constexpr int32_t kStreamWindow = 1 << 20;
// What memory costs beyond the bytes themselves, as the budgets count it:
// an open stream (ours and nghttp2's state, its answer's frames; measured
// 1.3 KiB before its answer, 3 KiB in all with the allocator's slack; the
// server's budget counts it, a connection's own cap is its stream limit), a
// frame waiting in nghttp2's queue (its item and header copies). Stored
// metadata entries are counted as grpc_stream.h says.
constexpr int64_t kStreamCost = 2048;
constexpr int64_t kQueuedFrameCost = 512;
// A header block decoded this far past the header list limit is reset
// without decoding its values any further: up to here a caller still gets
// RESOURCE_EXHAUSTED with the reason.
constexpr size_t kHeaderCutOffFactor = 4;
// While calls are open the reader looks at the clocks at least this often:
// the writer may have started an answer the caller does not take, or ended
// the last call.
constexpr auto kRecheck = std::chrono::seconds(1);

// What a string holds on the heap: nothing while its bytes fit in the
// string itself.
int64_t Allocated(const std::string& bytes) {
  static const size_t kInPlace = std::string().capacity();
  return bytes.capacity() > kInPlace ? static_cast<int64_t>(bytes.capacity()) + 1 : 0;
}
// How long the stop waits for the caller to acknowledge its PING before it
// names the last stream anyway: a caller that never answers must not keep
// opening calls through the whole stop.
constexpr auto kStopPingPatience = stop_timeline::kPingPatience;
// WINDOW_UPDATE frames a caller may send for the streams it opened and the
// answer frames it took, saved up.
constexpr int kMaxWindowUpdateCredit = 1024;
constexpr int32_t kConnectionWindow = 16 << 20;

nghttp2_nv Header(std::string_view name, std::string_view value) {
  // nghttp2 copies names and values when a frame is submitted; the casts
  // only satisfy its C interface.
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

struct H2Session::Stream {
  explicit Stream(int32_t id) : id(id) {}
  const int32_t id;

  // The request.
  RequestHeaders request;
  size_t header_bytes = 0;
  bool headers_too_large = false;
  bool refused = false;  // REFUSED_STREAM is on its way
  std::unique_ptr<StreamHandler> handler;
  std::string partial;  // bytes of request messages not yet whole
  int64_t cost = 0;     // what the request holds, as request_bytes_ counts it
  bool request_ended = false;
  std::optional<std::pair<Clock::time_point, int32_t>> request_deadline;
  bool callers_deadline = false;  // the request deadline is the caller's grpc-timeout
  bool in_progress = false;       // a call runs and is not answered yet

  // The answer.
  bool answered = false;  // its end is submitted; later letters are dropped
  std::string out;        // prefixed messages not yet taken by nghttp2
  size_t sent = 0;
  bool headers_sent = false;
  bool deferred = false;  // nghttp2 waits for more answer bytes
  bool finishing = false;
  grpc::Status final;
};

bool H2Session::TokenBucket::Take() {
  const auto now = Clock::now();
  const double elapsed = std::chrono::duration<double>(now - refilled_).count();
  refilled_ = now;
  tokens_ = std::min(burst_, tokens_ + elapsed * per_second_);
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

H2Session::H2Session(const Routes& routes, std::shared_ptr<Mailbox> mailbox,
                     const ConnectionLimits& limits, MemoryBudget* budget)
    : routes_(routes),
      mailbox_(std::move(mailbox)),
      limits_(limits),
      budget_(budget),
      resets_(limits.reset_burst, limits.resets_per_second),
      pings_(limits.ping_burst, limits.pings_per_second),
      frames_(limits.frame_burst, limits.frames_per_second) {
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, OnHeader);
  nghttp2_session_callbacks_set_on_begin_frame_callback(callbacks, OnBeginFrame);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, OnFrame);
  nghttp2_session_callbacks_set_on_invalid_frame_recv_callback(callbacks, OnInvalidFrame);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, OnDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, OnStreamClose);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, OnFrameSend);
  nghttp2_session_callbacks_set_send_data_callback(callbacks, SendAnswer);
  // Debian's nghttp2 has limits of its own for these floods: past 8
  // CONTINUATION frames it drops the connection without a GOAWAY, and its
  // reset budget ends with INTERNAL_ERROR. The first is set beyond ours, so
  // that ours speaks first and says why; the second counts every reset
  // received, which would end a busy client that also finishes its calls
  // (ours gives one back for each), so it is set out of reach.
  nghttp2_option* option = nullptr;
  nghttp2_option_new(&option);
  nghttp2_option_set_max_continuations(option, static_cast<size_t>(limits_.max_continuations) + 1);
  nghttp2_option_set_stream_reset_rate_limit(option, uint64_t{1} << 62, uint64_t{1} << 62);
  // nghttp2 keeps closed streams (up to the concurrent streams allowed) for
  // the priority tree, which gRPC never uses: 20,000 of them per connection
  // would be megabytes nobody counts.
  nghttp2_option_set_no_closed_streams(option, 1);
  nghttp2_session_server_new2(&session_, callbacks, this, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);

  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, limits_.max_concurrent_streams},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, limits_.max_header_list_bytes},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow},
  };
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
}

H2Session::~H2Session() {
  // Calls still open lose their caller with the connection.
  for (auto& [id, stream] : streams_) {
    if (!stream->answered && stream->handler) stream->handler->OnCancel();
    EndCall(*stream);
  }
  streams_.clear();
  nghttp2_session_del(session_);
  if (budget_ != nullptr) budget_->Add(-published_);
  mailbox_->set_held_bytes(0);
}

bool H2Session::Receive(const uint8_t* data, size_t size) {
  if (fatal_) return false;
  const ssize_t taken = nghttp2_session_mem_recv(session_, data, size);
  if (taken < 0) {
    // A broken connection preface or frame: nghttp2 has queued its GOAWAY
    // where the protocol asks for one.
    fatal_ = true;
  }
  Account();
  return !fatal_;
}

void H2Session::Deliver(std::vector<Letter>& letters) {
  for (Letter& letter : letters) {
    switch (letter.kind) {
      case Letter::Kind::kStop:
        Stop();
        continue;
      case Letter::Kind::kClose:
        closing_ = true;
        continue;
      default:
        break;
    }
    Stream* stream = Find(letter.stream);
    if (stream == nullptr || stream->answered) continue;  // reset, or answered already
    switch (letter.kind) {
      case Letter::Kind::kMessage:
        SendMessage(*stream, std::move(letter.message));
        break;
      case Letter::Kind::kFinish:
        Finish(*stream, std::move(letter.status));
        break;
      case Letter::Kind::kAnswer:
        if (letter.status.ok()) SendMessage(*stream, std::move(letter.message));
        Finish(*stream, std::move(letter.status));
        break;
      default:
        break;
    }
  }
  Account();
}

bool H2Session::Produce(std::string* out, size_t limit) {
  output_ = out;
  bool ok = true;
  while (out->size() < limit) {
    const uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    out->append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
  }
  output_ = nullptr;
  Account();
  return ok;
}

int64_t H2Session::held_answer_bytes() const {
  return answer_bytes_ + mailbox_->queued_bytes() +
         static_cast<int64_t>(nghttp2_session_get_outbound_queue_size(session_)) * kQueuedFrameCost;
}

H2Session::Clock::time_point H2Session::NextDeadline() const {
  Clock::time_point next = Clock::time_point::max();
  if (!got_settings_) next = std::min(next, accepted_ + limits_.handshake);
  if (streams_.empty()) {
    next = std::min(next, idle_since_ + limits_.idle);
  } else {
    next = std::min(next, Clock::now() + kRecheck);
  }
  if (answer_bytes_ > 0) next = std::min(next, last_progress_ + limits_.stalled);
  if (!request_deadlines_.empty()) next = std::min(next, request_deadlines_.begin()->first);
  if (stop_ == StopState::kPinged) next = std::min(next, stop_pinged_ + kStopPingPatience);
  return next;
}

bool H2Session::Tick(Clock::time_point now) {
  if (fatal_) return false;
  if (!got_settings_ && now >= accepted_ + limits_.handshake) {
    Terminate(NGHTTP2_NO_ERROR, "no preface");
    return false;
  }
  if (got_settings_ && streams_.empty() && now >= idle_since_ + limits_.idle) {
    Terminate(NGHTTP2_NO_ERROR, "idle");
    return false;
  }
  if (answer_bytes_ > 0 && now >= last_progress_ + limits_.stalled) {
    // A shut window holds answers as surely as a socket nobody reads.
    Terminate(NGHTTP2_NO_ERROR, "stalled");
    return false;
  }
  if (stop_ == StopState::kPinged && now >= stop_pinged_ + kStopPingPatience) TellLastStream();
  while (!request_deadlines_.empty() && request_deadlines_.begin()->first <= now) {
    Stream* stream = Find(request_deadlines_.begin()->second);
    request_deadlines_.erase(request_deadlines_.begin());
    if (stream == nullptr) continue;
    stream->request_deadline.reset();
    if (stream->callers_deadline) {
      Answer(*stream,
             grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "context deadline exceeded"));
    } else {
      Answer(*stream, grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED,
                                   "request not sent in full within " +
                                       std::to_string(limits_.request_time_limit.count()) + "s"));
    }
  }
  Account();
  return !fatal_;
}

void H2Session::Charge(Stream& stream, int64_t bytes) {
  stream.cost += bytes;
  request_bytes_ += bytes;
}

void H2Session::Account() {
  const int64_t held = held_bytes();
  mailbox_->set_held_bytes(held);
  if (budget_ == nullptr) return;
  budget_->Add(held - published_);
  published_ = held;
  // Past the server's budget by half again, the connections that hold the
  // most (an eighth of the budget each) are closed; the others wait for new
  // streams until it is back.
  if (budget_->FarExceeded() && held > budget_->limit() / 8) {
    Terminate(NGHTTP2_ENHANCE_YOUR_CALM, "too_much_held");
  }
}

int64_t H2Session::held_bytes() const {
  return request_bytes_ + held_answer_bytes() + static_cast<int64_t>(streams_.size()) * kStreamCost;
}

bool H2Session::TakesNewStreams() const {
  if (request_bytes_ >= static_cast<int64_t>(limits_.max_request_bytes) ||
      held_answer_bytes() >= static_cast<int64_t>(limits_.max_answer_bytes)) {
    return false;
  }
  return budget_ == nullptr || !budget_->Exceeded() || held_bytes() <= budget_->fair_share();
}

bool H2Session::Within(TokenBucket& bucket, std::string_view flood) {
  if (bucket.Take()) return true;
  Terminate(NGHTTP2_ENHANCE_YOUR_CALM, flood);
  return false;
}

void H2Session::EndRequest(Stream& stream) {
  stream.request_ended = true;
  if (stream.request_deadline) {
    request_deadlines_.erase(*stream.request_deadline);
    stream.request_deadline.reset();
  }
}

void H2Session::EndCall(Stream& stream) {
  if (!stream.in_progress) return;
  stream.in_progress = false;
  --calls_in_progress_;
  mailbox_->add_calls_in_progress(-1);
}

bool H2Session::Finished() const {
  return fatal_ || closing_ ||
         (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_));
}

bool H2Session::WantsWrite() const { return nghttp2_session_want_write(session_) != 0; }

void H2Session::Terminate(uint32_t error_code, std::string_view debug) {
  if (fatal_) return;
  if (error_code != NGHTTP2_NO_ERROR || debug == "stalled") ended_for_ = debug;
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                        nghttp2_session_get_last_proc_stream_id(session_), error_code,
                        reinterpret_cast<const uint8_t*>(debug.data()), debug.size());
  fatal_ = true;
}

void H2Session::Stop() {
  if (stop_ != StopState::kServing || fatal_) return;
  // The first GOAWAY tells the caller to open no more streams; the PING's
  // ack proves every stream it opened before reading it has reached us, so
  // the last stream id told after it refuses none that the caller thought
  // taken.
  // nghttp2 sends a PING ahead of a GOAWAY queued before it: the PING is
  // submitted once the notice is on the wire (OnFrameSend).
  nghttp2_submit_shutdown_notice(session_);
  stop_ = StopState::kAnnounced;
}

void H2Session::TellLastStream() {
  stop_ = StopState::kLastStreamTold;
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                        nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                        nullptr, 0);
}

H2Session::Stream* H2Session::Find(int32_t id) {
  const auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

void H2Session::OpenCall(Stream& stream) {
  if (stream.headers_too_large) {
    return Answer(stream,
                  grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                               "received header list larger than " +
                                   std::to_string(limits_.max_header_list_bytes) + " bytes"));
  }
  // The content type is not checked: grpc++ never did, and callers that
  // send another one have always been served.
  if (stream.request.method != "POST") return SubmitHttpStatus(stream.id, "405");
  const std::optional<std::chrono::nanoseconds> timeout = stream.request.timeout;
  if (timeout) {
    stream.request.head.deadline =
        Call::Clock::now() + std::chrono::duration_cast<Call::Clock::duration>(*timeout);
  }
  grpc::Status refusal;
  stream.handler =
      routes_.Open(CallStream(mailbox_, stream.id), std::move(stream.request.head), &refusal);
  if (!stream.handler) return Answer(stream, std::move(refusal));
  stream.in_progress = true;
  ++calls_opened_;
  ++calls_in_progress_;
  mailbox_->add_calls_in_progress(1);
  if (stream.request_ended) return;
  // The request itself must arrive in time, not only the answer: a caller
  // that never ends it would otherwise hold its stream for good.
  Clock::time_point until = Clock::now() + limits_.request_time_limit;
  if (timeout && *timeout <= limits_.request_time_limit) {
    until = Clock::now() + std::chrono::duration_cast<Clock::duration>(*timeout);
    stream.callers_deadline = true;
  }
  stream.request_deadline.emplace(until, stream.id);
  request_deadlines_.insert(*stream.request_deadline);
}

void H2Session::TakeMessages(Stream& stream) {
  size_t at = 0;
  while (!stream.answered) {
    NextMessage next = ReadMessage(std::string_view(stream.partial).substr(at),
                                   stream.request.encoding, limits_.max_message_bytes);
    if (next.kind == NextMessage::Kind::kNeedMore) break;
    if (next.kind == NextMessage::Kind::kRefused) return Answer(stream, std::move(next.refusal));
    at += next.consumed;
    // Held by the call until it is answered.
    Charge(stream, Allocated(next.message));
    if (stream.handler) stream.handler->OnMessage(std::move(next.message));
  }
  if (at > 0 && !stream.answered) {
    const int64_t before = Allocated(stream.partial);
    if (at == stream.partial.size()) {
      std::string().swap(stream.partial);
    } else {
      stream.partial.erase(0, at);
    }
    Charge(stream, Allocated(stream.partial) - before);
  }
}

void H2Session::HalfClose(Stream& stream) {
  EndRequest(stream);
  if (stream.answered || !stream.handler) return;
  // A request cut off inside a message leaves that message out, as grpc++
  // does: the call goes on with the messages that were whole.
  Charge(stream, -Allocated(stream.partial));
  std::string().swap(stream.partial);
  stream.handler->OnHalfClose();
}

void H2Session::Answer(Stream& stream, grpc::Status status) {
  if (stream.answered) return;
  Charge(stream, -Allocated(stream.partial));
  std::string().swap(stream.partial);
  if (stream.handler) {
    stream.handler->OnCancel();
    stream.handler.reset();
  }
  Finish(stream, std::move(status));
}

void H2Session::SendMessage(Stream& stream, std::string framed) {
  if (answer_bytes_ == 0) last_progress_ = Clock::now();
  const int64_t before = Allocated(stream.out);
  if (stream.out.empty()) {
    stream.out = std::move(framed);
    stream.sent = 0;
  } else {
    stream.out.append(framed);
  }
  answer_bytes_ += Allocated(stream.out) - before;
  if (!stream.headers_sent) {
    SubmitHeaders(stream);
  } else if (stream.deferred) {
    stream.deferred = false;
    nghttp2_session_resume_data(session_, stream.id);
  }
}

void H2Session::Finish(Stream& stream, grpc::Status status) {
  if (stream.answered) return;
  stream.answered = true;
  EndRequest(stream);
  EndCall(stream);
  if (!stream.headers_sent) return SubmitTrailersOnly(stream.id, status);
  stream.finishing = true;
  stream.final = std::move(status);
  if (stream.deferred) {
    stream.deferred = false;
    nghttp2_session_resume_data(session_, stream.id);
  }
}

void H2Session::SubmitHeaders(Stream& stream) {
  stream.headers_sent = true;
  sent_since_ping_ = true;
  const nghttp2_nv headers[] = {Header(":status", "200"), Header("content-type", kGrpcContentType),
                                Header("grpc-accept-encoding", kAcceptEncodings)};
  nghttp2_data_provider provider;
  provider.source.ptr = &stream;
  provider.read_callback = ReadAnswer;
  nghttp2_submit_response(session_, stream.id, headers, std::size(headers), &provider);
}

void H2Session::SubmitTrailersOnly(int32_t id, const grpc::Status& status) {
  sent_since_ping_ = true;
  const StatusTrailers trailers = TrailersOf(status);
  const nghttp2_nv headers[] = {Header(":status", "200"), Header("content-type", kGrpcContentType),
                                Header("grpc-status", trailers.code),
                                Header("grpc-message", trailers.message)};
  nghttp2_submit_response(session_, id, headers, trailers.message.empty() ? 3 : 4, nullptr);
}

void H2Session::SubmitHttpStatus(int32_t id, const char* status) {
  if (Stream* stream = Find(id)) stream->answered = true;
  const nghttp2_nv headers[] = {Header(":status", status)};
  nghttp2_submit_response(session_, id, headers, 1, nullptr);
}

int H2Session::OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  auto* self = static_cast<H2Session*>(user_data);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  const int32_t id = frame->hd.stream_id;
  Stream& stream = *(self->streams_[id] = std::make_unique<Stream>(id));
  self->window_update_credit_ = std::min(self->window_update_credit_ + 2, kMaxWindowUpdateCredit);
  if (self->TakesNewStreams()) return 0;
  // Over a budget: the caller may retry the stream once what it holds has
  // drained, here or elsewhere.
  stream.refused = true;
  nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
  return self->Within(self->frames_, "too_many_refused_streams") ? 0 : NGHTTP2_ERR_CALLBACK_FAILURE;
}

int H2Session::OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                        size_t name_length, const uint8_t* value, size_t value_length, uint8_t,
                        void* user_data) {
  auto* self = static_cast<H2Session*>(user_data);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  Stream* stream = self->Find(frame->hd.stream_id);
  if (stream == nullptr) return 0;
  // Counted as the protocol counts a header list: each entry's bytes and 32.
  stream->header_bytes += name_length + value_length + 32;
  if (stream->header_bytes > kHeaderCutOffFactor * self->limits_.max_header_list_bytes) {
    // Far past the limit: nghttp2 resets the stream and skips the rest of
    // the block without checking each value. A reset the caller made us send.
    return self->Within(self->resets_, "too_many_resets") ? NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE
                                                          : NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  if (stream->headers_too_large || stream->refused) return 0;
  if (stream->header_bytes > self->limits_.max_header_list_bytes) {
    stream->headers_too_large = true;
    self->Charge(*stream, -stream->request.DropMetadata());
    return 0;
  }
  const std::string_view key(reinterpret_cast<const char*>(name), name_length);
  const std::string_view text(reinterpret_cast<const char*>(value), value_length);
  self->Charge(*stream, stream->request.Add(key, text));
  return 0;
}

int H2Session::OnBeginFrame(nghttp2_session*, const nghttp2_frame_hd* hd, void* user_data) {
  auto* self = static_cast<H2Session*>(user_data);
  if (hd->type == NGHTTP2_HEADERS) self->continuations_ = 0;
  // A header block that never ends costs HPACK work for every frame even
  // after its stream is refused: cut it off.
  if (hd->type == NGHTTP2_CONTINUATION &&
      ++self->continuations_ > self->limits_.max_continuations) {
    self->Terminate(NGHTTP2_ENHANCE_YOUR_CALM, "too_many_continuations");
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

int H2Session::OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  auto* self = static_cast<H2Session*>(user_data);
  const bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  switch (frame->hd.type) {
    case NGHTTP2_HEADERS:
      if (Stream* stream = self->Find(frame->hd.stream_id); stream != nullptr && !stream->refused) {
        if (end_stream) stream->request_ended = true;
        if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) self->OpenCall(*stream);
        if (end_stream) self->HalfClose(*stream);
      }
      break;
    case NGHTTP2_DATA:
      // An empty frame that ends nothing carries nothing a call needs.
      if (frame->hd.length == 0 && !end_stream &&
          !self->Within(self->frames_, "too_many_empty_frames")) {
        return NGHTTP2_ERR_CALLBACK_FAILURE;
      }
      if (end_stream) {
        if (Stream* stream = self->Find(frame->hd.stream_id)) self->HalfClose(*stream);
      }
      break;
    case NGHTTP2_RST_STREAM:
      if (!self->Within(self->resets_, "too_many_resets")) return NGHTTP2_ERR_CALLBACK_FAILURE;
      break;
    case NGHTTP2_PRIORITY:
      // Priorities change nothing here, and cost a lookup each.
      if (!self->Within(self->frames_, "too_many_priority_frames")) {
        return NGHTTP2_ERR_CALLBACK_FAILURE;
      }
      break;
    case NGHTTP2_WINDOW_UPDATE:
      // A caller opens its window for a call it makes (gRPC's clients size
      // each stream's window as it opens) and hands back credit for the
      // answer bytes it took: two updates (the stream's, the connection's)
      // for each stream it opened and each answer frame sent, at most.
      if (self->window_update_credit_ > 0) {
        --self->window_update_credit_;
      } else if (!self->Within(self->frames_, "too_many_window_updates")) {
        return NGHTTP2_ERR_CALLBACK_FAILURE;
      }
      break;
    case NGHTTP2_PING:
      if ((frame->hd.flags & NGHTTP2_FLAG_ACK) != 0) {
        if (self->stop_ == StopState::kPinged) self->TellLastStream();
      } else if (!self->sent_since_ping_ && !self->Within(self->pings_, "too_many_pings")) {
        return NGHTTP2_ERR_CALLBACK_FAILURE;
      } else {
        self->sent_since_ping_ = false;
      }
      break;
    case NGHTTP2_SETTINGS:
      if ((frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) {
        if (self->got_settings_ && !self->Within(self->pings_, "too_many_settings")) {
          return NGHTTP2_ERR_CALLBACK_FAILURE;
        }
        self->got_settings_ = true;
      }
      break;
    default:
      break;
  }
  return 0;
}

int H2Session::OnInvalidFrame(nghttp2_session*, const nghttp2_frame* frame, int, void* user_data) {
  auto* self = static_cast<H2Session*>(user_data);
  // A frame that makes nghttp2 reset its stream (a window overflowed, a
  // header it refuses): resets a caller makes the server send cost as much
  // as those it sends itself.
  if (frame->hd.stream_id != 0 && !self->Within(self->resets_, "too_many_resets")) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

int H2Session::OnFrameSend(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
  auto* self = static_cast<H2Session*>(user_data);
  if (frame->hd.type == NGHTTP2_GOAWAY && self->stop_ == StopState::kAnnounced) {
    self->stop_ = StopState::kPinged;
    self->stop_pinged_ = Clock::now();
    nghttp2_submit_ping(session, NGHTTP2_FLAG_NONE, nullptr);
  }
  // An answer that ended before the caller finished sending (a refusal, a
  // message over the limit): the rest of the request is not wanted.
  if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0 &&
      nghttp2_session_get_stream_remote_close(session, frame->hd.stream_id) == 0) {
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR);
  }
  return 0;
}

int H2Session::OnDataChunk(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data,
                           size_t length, void* user_data) {
  auto* self = static_cast<H2Session*>(user_data);
  Stream* stream = self->Find(stream_id);
  if (stream == nullptr || stream->answered || stream->refused) return 0;
  if (self->request_bytes_ + static_cast<int64_t>(length) >
      static_cast<int64_t>(self->limits_.max_request_bytes)) {
    self->Answer(*stream,
                 grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                              "too many request bytes held on this connection; retry later"));
    return 0;
  }
  const int64_t before = Allocated(stream->partial);
  stream->partial.append(reinterpret_cast<const char*>(data), length);
  self->Charge(*stream, Allocated(stream->partial) - before);
  self->TakeMessages(*stream);
  return 0;
}

int H2Session::OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t error_code,
                             void* user_data) {
  auto* self = static_cast<H2Session*>(user_data);
  const auto it = self->streams_.find(stream_id);
  if (it == self->streams_.end()) return 0;
  Stream& stream = *it->second;
  if (!stream.answered && stream.handler) stream.handler->OnCancel();
  // A call answered in full earns back a reset: a client that cancels some
  // of many calls never runs out, one that only opens and cancels does.
  if (stream.answered && !stream.refused && error_code == NGHTTP2_NO_ERROR) {
    self->resets_.GiveBack();
  }
  self->EndRequest(stream);
  self->EndCall(stream);
  self->request_bytes_ -= stream.cost;
  self->answer_bytes_ -= Allocated(stream.out);
  self->streams_.erase(it);
  if (self->streams_.empty()) self->idle_since_ = Clock::now();
  return 0;
}

ssize_t H2Session::ReadAnswer(nghttp2_session* session, int32_t stream_id, uint8_t*, size_t length,
                              uint32_t* data_flags, nghttp2_data_source* source, void* user_data) {
  auto* self = static_cast<H2Session*>(user_data);
  auto* stream = static_cast<Stream*>(source->ptr);
  const size_t n = std::min(length, stream->out.size() - stream->sent);
  if (stream->sent + n == stream->out.size() && stream->finishing) {
    *data_flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
    const StatusTrailers status = TrailersOf(stream->final);
    const nghttp2_nv trailers[] = {Header("grpc-status", status.code),
                                   Header("grpc-message", status.message)};
    if (nghttp2_submit_trailer(session, stream_id, trailers, status.message.empty() ? 1 : 2) != 0) {
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
  } else if (n == 0) {
    stream->deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  // The bytes go from the answer straight to the output (SendAnswer), not
  // through nghttp2's own buffer first.
  if (n > 0) *data_flags |= NGHTTP2_DATA_FLAG_NO_COPY;
  self->sent_since_ping_ = true;
  return static_cast<ssize_t>(n);
}

int H2Session::SendAnswer(nghttp2_session*, nghttp2_frame*, const uint8_t* frame_header,
                          size_t length, nghttp2_data_source* source, void* user_data) {
  auto* self = static_cast<H2Session*>(user_data);
  auto* stream = static_cast<Stream*>(source->ptr);
  // No padding is ever asked for, so a DATA frame is its header and the bytes.
  self->output_->append(reinterpret_cast<const char*>(frame_header), 9);
  self->output_->append(stream->out, stream->sent, length);
  stream->sent += length;
  self->last_progress_ = Clock::now();
  self->window_update_credit_ = std::min(self->window_update_credit_ + 2, kMaxWindowUpdateCredit);
  if (stream->sent == stream->out.size()) {
    self->answer_bytes_ -= Allocated(stream->out);
    std::string().swap(stream->out);
    stream->sent = 0;
  }
  return 0;
}

}  // namespace corvex::framework::internal
