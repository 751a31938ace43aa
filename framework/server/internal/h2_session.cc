#include "framework/server/internal/h2_session.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "framework/server/internal/grpc_wire.h"

namespace corvex::framework::internal {
namespace {

constexpr int32_t kStreamWindow = 1 << 20;
constexpr int32_t kConnectionWindow = 16 << 20;
constexpr std::string_view kGrpcType = "application/grpc";
// What the server takes compressed; what a request in another encoding is told.
constexpr std::string_view kAcceptEncodings = "identity,deflate,gzip";

nghttp2_nv Header(std::string_view name, std::string_view value) {
  // nghttp2 copies names and values when a frame is submitted; the casts
  // only satisfy its C interface.
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NONE};
}

// Headers that carry the call itself rather than the caller's metadata.
bool IsTransportHeader(std::string_view name) {
  return name == "content-type" || name == "te" || name == "grpc-timeout" ||
         name == "grpc-encoding" || name == "grpc-accept-encoding";
}

}  // namespace

struct H2Session::Stream {
  explicit Stream(int32_t id) : id(id) {}
  const int32_t id;

  // The request.
  RequestHead head;
  std::string method;
  std::string encoding;
  std::optional<std::chrono::nanoseconds> timeout;
  size_t header_bytes = 0;
  bool headers_too_large = false;
  std::unique_ptr<StreamHandler> handler;
  std::string partial;  // bytes of request messages not yet whole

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
  const auto now = std::chrono::steady_clock::now();
  const double elapsed = std::chrono::duration<double>(now - refilled_).count();
  refilled_ = now;
  tokens_ = std::min(burst_, tokens_ + elapsed * per_second_);
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

H2Session::H2Session(const Routes& routes, std::shared_ptr<Mailbox> mailbox,
                     const ConnectionLimits& limits)
    : routes_(routes),
      mailbox_(std::move(mailbox)),
      limits_(limits),
      resets_(limits.reset_burst, limits.resets_per_second),
      pings_(limits.ping_burst, limits.pings_per_second) {
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, OnHeader);
  nghttp2_session_callbacks_set_on_begin_frame_callback(callbacks, OnBeginFrame);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, OnFrame);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, OnDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, OnStreamClose);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, OnFrameSend);
  nghttp2_session_callbacks_set_send_data_callback(callbacks, SendAnswer);
  // Debian's nghttp2 has limits of its own for these floods: past 8
  // CONTINUATION frames it drops the connection without a GOAWAY, and its
  // reset budget (ours, counted its own way) ends with INTERNAL_ERROR. Each
  // is set beyond ours, so that ours always speaks first and says why.
  nghttp2_option* option = nullptr;
  nghttp2_option_new(&option);
  nghttp2_option_set_max_continuations(option, static_cast<size_t>(limits_.max_continuations) + 1);
  nghttp2_option_set_stream_reset_rate_limit(
      option, static_cast<uint64_t>(limits_.reset_burst) + limits_.resets_per_second + 1,
      static_cast<uint64_t>(limits_.resets_per_second));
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
  }
  streams_.clear();
  nghttp2_session_del(session_);
}

bool H2Session::Receive(const uint8_t* data, size_t size) {
  if (fatal_) return false;
  const ssize_t taken = nghttp2_session_mem_recv(session_, data, size);
  if (taken < 0) {
    // A broken connection preface or frame: nghttp2 has queued its GOAWAY
    // where the protocol asks for one.
    fatal_ = true;
    return false;
  }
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
  return ok;
}

bool H2Session::Finished() const {
  return fatal_ || closing_ ||
         (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_));
}

bool H2Session::WantsWrite() const { return nghttp2_session_want_write(session_) != 0; }

void H2Session::Terminate(uint32_t error_code, std::string_view debug) {
  if (fatal_) return;
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                        nghttp2_session_get_last_proc_stream_id(session_), error_code,
                        reinterpret_cast<const uint8_t*>(debug.data()), debug.size());
  fatal_ = true;
}

void H2Session::Stop() {
  if (stopping_ || goaway_sent_ || fatal_) return;
  // The first GOAWAY tells the caller to open no more streams; the PING's
  // ack proves every stream it opened before reading it has reached us, so
  // the last stream id told after it refuses none that the caller thought
  // taken.
  // nghttp2 sends a PING ahead of a GOAWAY queued before it: the PING is
  // submitted once the notice is on the wire (OnFrameSend).
  nghttp2_submit_shutdown_notice(session_);
  stopping_ = true;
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
  if (stream.method != "POST") return SubmitHttpStatus(stream.id, "405");
  if (stream.timeout) {
    stream.head.deadline =
        Call::Clock::now() + std::chrono::duration_cast<Call::Clock::duration>(*stream.timeout);
  }
  grpc::Status refusal;
  stream.handler = routes_.Open(CallStream(mailbox_, stream.id), std::move(stream.head), &refusal);
  if (!stream.handler) Answer(stream, std::move(refusal));
}

void H2Session::TakeMessages(Stream& stream) {
  size_t at = 0;
  while (!stream.answered && stream.partial.size() - at >= kFramePrefixBytes) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(stream.partial.data() + at);
    const size_t length = (size_t{bytes[1]} << 24) | (size_t{bytes[2]} << 16) |
                          (size_t{bytes[3]} << 8) | size_t{bytes[4]};
    if (length > limits_.max_message_bytes) {
      return Answer(stream,
                    grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                                 "Received message larger than max (" + std::to_string(length) +
                                     " vs. " + std::to_string(limits_.max_message_bytes) + ")"));
    }
    if (stream.partial.size() - at < kFramePrefixBytes + length) break;
    const bool compressed = bytes[0] != 0;
    std::string message = stream.partial.substr(at + kFramePrefixBytes, length);
    at += kFramePrefixBytes + length;
    // A message flagged compressed in an encoding we lack (or none) is
    // taken as it is, as grpc++ takes it: callers that send one have always
    // been served.
    if (compressed && CanInflate(stream.encoding)) {
      std::string inflated;
      switch (Inflate(stream.encoding, message, limits_.max_message_bytes, &inflated)) {
        case InflateResult::kOk:
          message = std::move(inflated);
          break;
        case InflateResult::kTooLarge:
          return Answer(stream, grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                                             "Received message larger than max (more than " +
                                                 std::to_string(limits_.max_message_bytes) + ")"));
        case InflateResult::kCorrupt:
          return Answer(stream, grpc::Status(grpc::StatusCode::INTERNAL, "cannot decompress the " +
                                                                             stream.encoding +
                                                                             " request message"));
      }
    }
    if (stream.handler) stream.handler->OnMessage(std::move(message));
  }
  if (at > 0 && !stream.answered) {
    partial_request_bytes_ -= at;
    stream.partial.erase(0, at);
  }
}

void H2Session::HalfClose(Stream& stream) {
  if (stream.answered || !stream.handler) return;
  // A request cut off inside a message leaves that message out, as grpc++
  // does: the call goes on with the messages that were whole.
  partial_request_bytes_ -= stream.partial.size();
  std::string().swap(stream.partial);
  stream.handler->OnHalfClose();
}

void H2Session::Answer(Stream& stream, grpc::Status status) {
  if (stream.answered) return;
  partial_request_bytes_ -= stream.partial.size();
  std::string().swap(stream.partial);
  if (stream.handler) {
    stream.handler->OnCancel();
    stream.handler.reset();
  }
  Finish(stream, std::move(status));
}

void H2Session::SendMessage(Stream& stream, std::string framed) {
  pending_answer_bytes_ += framed.size();
  if (stream.out.empty()) {
    stream.out = std::move(framed);
    stream.sent = 0;
  } else {
    stream.out.append(framed);
  }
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
  const nghttp2_nv headers[] = {Header(":status", "200"), Header("content-type", kGrpcType),
                                Header("grpc-accept-encoding", kAcceptEncodings)};
  nghttp2_data_provider provider;
  provider.source.ptr = &stream;
  provider.read_callback = ReadAnswer;
  nghttp2_submit_response(session_, stream.id, headers, std::size(headers), &provider);
}

void H2Session::SubmitTrailersOnly(int32_t id, const grpc::Status& status) {
  sent_since_ping_ = true;
  const std::string code = std::to_string(static_cast<int>(status.error_code()));
  const std::string message = PercentEncode(status.error_message());
  const nghttp2_nv headers[] = {Header(":status", "200"), Header("content-type", kGrpcType),
                                Header("grpc-status", code), Header("grpc-message", message)};
  nghttp2_submit_response(session_, id, headers, message.empty() ? 3 : 4, nullptr);
}

void H2Session::SubmitHttpStatus(int32_t id, const char* status) {
  if (Stream* stream = Find(id)) stream->answered = true;
  const nghttp2_nv headers[] = {Header(":status", status)};
  nghttp2_submit_response(session_, id, headers, 1, nullptr);
}

int H2Session::OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  auto* self = static_cast<H2Session*>(user_data);
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    self->streams_[frame->hd.stream_id] = std::make_unique<Stream>(frame->hd.stream_id);
  }
  return 0;
}

int H2Session::OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                        size_t name_length, const uint8_t* value, size_t value_length, uint8_t,
                        void* user_data) {
  auto* self = static_cast<H2Session*>(user_data);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  Stream* stream = self->Find(frame->hd.stream_id);
  if (stream == nullptr || stream->headers_too_large) return 0;
  // Counted as the protocol counts a header list: each entry's bytes and 32.
  stream->header_bytes += name_length + value_length + 32;
  if (stream->header_bytes > self->limits_.max_header_list_bytes) {
    stream->headers_too_large = true;
    stream->head.metadata.clear();
    return 0;
  }
  const std::string_view key(reinterpret_cast<const char*>(name), name_length);
  const std::string_view text(reinterpret_cast<const char*>(value), value_length);
  if (key.front() == ':') {
    if (key == ":path") stream->head.path = text;
    if (key == ":method") stream->method = text;
  } else if (IsTransportHeader(key)) {
    if (key == "grpc-encoding") stream->encoding = text;
    if (key == "grpc-timeout") stream->timeout = ParseGrpcTimeout(text);
  } else if (key.size() > 4 && key.substr(key.size() - 4) == "-bin") {
    // An entry whose value is no base64 is dropped, as gRPC's own servers do.
    if (std::optional<std::string> bytes = DecodeBase64(text)) {
      stream->head.metadata.emplace(std::string(key), std::move(*bytes));
    }
  } else {
    stream->head.metadata.emplace(std::string(key), std::string(text));
  }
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

int H2Session::OnFrame(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
  auto* self = static_cast<H2Session*>(user_data);
  const bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  switch (frame->hd.type) {
    case NGHTTP2_HEADERS:
      if (Stream* stream = self->Find(frame->hd.stream_id)) {
        if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) self->OpenCall(*stream);
        if (end_stream) self->HalfClose(*stream);
      }
      break;
    case NGHTTP2_DATA:
      if (end_stream) {
        if (Stream* stream = self->Find(frame->hd.stream_id)) self->HalfClose(*stream);
      }
      break;
    case NGHTTP2_RST_STREAM:
      if (!self->resets_.Take()) self->Terminate(NGHTTP2_ENHANCE_YOUR_CALM, "too_many_resets");
      break;
    case NGHTTP2_PING:
      if ((frame->hd.flags & NGHTTP2_FLAG_ACK) != 0) {
        if (self->stopping_ && !self->goaway_sent_) {
          self->goaway_sent_ = true;
          nghttp2_submit_goaway(session, NGHTTP2_FLAG_NONE,
                                nghttp2_session_get_last_proc_stream_id(session), NGHTTP2_NO_ERROR,
                                nullptr, 0);
        }
      } else if (!self->sent_since_ping_ && !self->pings_.Take()) {
        self->Terminate(NGHTTP2_ENHANCE_YOUR_CALM, "too_many_pings");
      } else {
        self->sent_since_ping_ = false;
      }
      break;
    case NGHTTP2_SETTINGS:
      if ((frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) {
        if (self->got_settings_ && !self->pings_.Take()) {
          self->Terminate(NGHTTP2_ENHANCE_YOUR_CALM, "too_many_settings");
        }
        self->got_settings_ = true;
      }
      break;
    default:
      break;
  }
  return 0;
}

int H2Session::OnFrameSend(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
  auto* self = static_cast<H2Session*>(user_data);
  if (frame->hd.type == NGHTTP2_GOAWAY && self->stopping_ && !self->pinged_) {
    self->pinged_ = true;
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
  if (stream == nullptr || stream->answered) return 0;
  if (self->partial_request_bytes_ + length > self->limits_.max_partial_request_bytes) {
    self->Answer(*stream,
                 grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                              "too many request bytes held on this connection; retry later"));
    return 0;
  }
  stream->partial.append(reinterpret_cast<const char*>(data), length);
  self->partial_request_bytes_ += length;
  self->TakeMessages(*stream);
  return 0;
}

int H2Session::OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t, void* user_data) {
  auto* self = static_cast<H2Session*>(user_data);
  const auto it = self->streams_.find(stream_id);
  if (it == self->streams_.end()) return 0;
  Stream& stream = *it->second;
  if (!stream.answered && stream.handler) stream.handler->OnCancel();
  self->partial_request_bytes_ -= stream.partial.size();
  self->pending_answer_bytes_ -= stream.out.size() - stream.sent;
  self->streams_.erase(it);
  return 0;
}

ssize_t H2Session::ReadAnswer(nghttp2_session* session, int32_t stream_id, uint8_t*, size_t length,
                              uint32_t* data_flags, nghttp2_data_source* source, void* user_data) {
  auto* self = static_cast<H2Session*>(user_data);
  auto* stream = static_cast<Stream*>(source->ptr);
  const size_t n = std::min(length, stream->out.size() - stream->sent);
  if (stream->sent + n == stream->out.size() && stream->finishing) {
    *data_flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
    const std::string code = std::to_string(static_cast<int>(stream->final.error_code()));
    const std::string message = PercentEncode(stream->final.error_message());
    const nghttp2_nv trailers[] = {Header("grpc-status", code), Header("grpc-message", message)};
    if (nghttp2_submit_trailer(session, stream_id, trailers, message.empty() ? 1 : 2) != 0) {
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
  self->pending_answer_bytes_ -= length;
  if (stream->sent == stream->out.size()) {
    stream->out.clear();
    stream->sent = 0;
  }
  return 0;
}

}  // namespace corvex::framework::internal
