/*
 * Turns header entries and DATA bytes into a call and its messages, and a status into trailers.
 * RequestHeaders sorts the entries and reports what each stored one costs; ReadMessage looks only
 * at the front of the bytes it is given, so the caller drops the consumed bytes and calls again
 * for the next message.
 */
#include "framework/server/internal/grpc/grpc_stream.h"

#include <utility>

#include "framework/server/internal/grpc/grpc_wire.h"

namespace corvex::framework::internal {
namespace {

// Headers that carry the call itself rather than the caller's metadata.
bool IsTransportHeader(std::string_view name) {
  return name == "content-type" || name == "te" || name == "grpc-timeout" ||
         name == "grpc-encoding" || name == "grpc-accept-encoding";
}

int64_t EntryCost(std::string_view key, std::string_view value) {
  return kMetadataEntryCost + static_cast<int64_t>(key.size() + value.size());
}

}  // namespace

int64_t RequestHeaders::Add(std::string_view key, std::string_view value) {
  // front() below needs a key that is not empty.
  if (key.empty()) return 0;
  if (key.front() == ':') {
    // Other pseudo-headers, such as ":scheme", are passed over and cost nothing.
    if (key == ":path") head.path = value;
    if (key == ":method") method = value;
    return 0;
  }
  if (IsTransportHeader(key)) {
    if (key == "grpc-encoding") encoding = value;
    if (key == "grpc-timeout") timeout = ParseGrpcTimeout(value);
    return 0;
  }
  // A key that is just "-bin" has no name before the suffix and is stored as plain text.
  if (key.size() > 4 && key.substr(key.size() - 4) == "-bin") {
    std::optional<std::string> bytes = DecodeBase64(value);
    if (!bytes) return 0;
    // Taken before the move empties the string, and on the decoded bytes: "AAEC" counts as 3, not
    // 4. DropMetadata adds up the stored values, so both must measure the same form.
    const int64_t cost = EntryCost(key, *bytes);
    head.metadata.emplace(std::string(key), std::move(*bytes));
    return cost;
  }
  head.metadata.emplace(std::string(key), std::string(value));
  return EntryCost(key, value);
}

int64_t RequestHeaders::DropMetadata() {
  int64_t stored = 0;
  for (const auto& [key, value] : head.metadata) stored += EntryCost(key, value);
  head.metadata.clear();
  return stored;
}

NextMessage ReadMessage(std::string_view bytes, std::string_view encoding,
                        size_t max_message_bytes) {
  NextMessage next;
  const std::optional<FramePrefix> prefix = ReadFramePrefix(bytes);
  if (!prefix) return next;
  if (prefix->length > max_message_bytes) {
    next.kind = NextMessage::Kind::kRefused;
    next.refusal =
        grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                     "Received message larger than max (" + std::to_string(prefix->length) +
                         " vs. " + std::to_string(max_message_bytes) + ")");
    return next;
  }
  // Nine bytes of a framed "hello" leave 4 after the prefix, fewer than the 5 it announces, so
  // more are needed.
  if (bytes.size() - kFramePrefixBytes < prefix->length) return next;
  // Counts bytes as they came in, so it is set from the prefix's length and not changed by
  // inflating.
  next.consumed = kFramePrefixBytes + prefix->length;
  next.message = std::string(bytes.substr(kFramePrefixBytes, prefix->length));
  next.kind = NextMessage::Kind::kMessage;
  if (!prefix->compressed || !CanInflate(encoding)) return next;
  std::string inflated;
  // The limit applies a second time here, as a small compressed message can inflate to far more
  // than its prefix announced.
  switch (Inflate(encoding, next.message, max_message_bytes, &inflated)) {
    case InflateResult::kOk:
      next.message = std::move(inflated);
      break;
    case InflateResult::kTooLarge:
      next.kind = NextMessage::Kind::kRefused;
      next.refusal = grpc::Status(
          grpc::StatusCode::RESOURCE_EXHAUSTED,
          "Received message larger than max (more than " + std::to_string(max_message_bytes) + ")");
      break;
    case InflateResult::kCorrupt:
      next.kind = NextMessage::Kind::kRefused;
      next.refusal =
          grpc::Status(grpc::StatusCode::INTERNAL,
                       "cannot decompress the " + std::string(encoding) + " request message");
      break;
  }
  return next;
}

StatusTrailers TrailersOf(const grpc::Status& status) {
  return {std::to_string(static_cast<int>(status.error_code())),
          PercentEncode(status.error_message())};
}

}  // namespace corvex::framework::internal
