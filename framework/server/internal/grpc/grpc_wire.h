// Values on the gRPC wire that the HTTP/2 transport reads and writes: the
// framing of messages, the caller's timeout, the status message, "-bin"
// metadata and compressed messages. Pure functions of their arguments: they
// never wait, and are safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corvex::framework::internal {

// gRPC's framing of one message: a byte saying whether it is compressed, its
// length in 4 bytes big-endian, the message.
inline constexpr size_t kFramePrefixBytes = 5;
// A message not compressed, with `size` bytes of room after the prefix,
// which is written already.
std::string FrameFor(size_t size);
std::string FramedMessage(std::string_view message);

// The prefix at the start of `bytes`; nullopt while fewer than
// kFramePrefixBytes have arrived.
struct FramePrefix {
  bool compressed = false;
  size_t length = 0;
};
std::optional<FramePrefix> ReadFramePrefix(std::string_view bytes);

// The longest timeout a caller gets. Eight digits of hours (11,000 years)
// do not fit in 64-bit nanoseconds, and a deadline is computed as now plus
// the timeout, which must not overflow either: 100 years is no deadline in
// practice and leaves the sum far inside the clocks' range.
inline constexpr std::chrono::nanoseconds kMaxGrpcTimeout = std::chrono::hours(24 * 36525);

// "grpc-timeout": 1 to 8 ASCII digits then one unit of H M S m u n; nullopt
// when malformed. Values past kMaxGrpcTimeout become kMaxGrpcTimeout.
std::optional<std::chrono::nanoseconds> ParseGrpcTimeout(std::string_view value);

// "grpc-message" as sent: bytes outside 0x20-0x7E and '%' itself become %XX
// (upper-case hex), so any status text survives an HTTP/2 header.
std::string PercentEncode(std::string_view text);

// "-bin" metadata values: base64, padded or not (gRPC senders omit the
// padding); nullopt when invalid. ASCII whitespace inside is skipped.
std::optional<std::string> DecodeBase64(std::string_view text);

// Whether Inflate reads messages sent with this "grpc-encoding"; a call in any
// other encoding is answered UNIMPLEMENTED before its messages are read.
bool CanInflate(std::string_view encoding);

// A compressed message: encoding "gzip" (RFC 1952) or "deflate" (zlib,
// RFC 1950). kTooLarge as soon as the output would pass max_bytes, before more
// than max_bytes is held, so a small message that inflates hugely costs no
// more memory than one at the limit. An encoding CanInflate refuses is
// kCorrupt. `out` holds the message only on kOk.
enum class InflateResult { kOk, kCorrupt, kTooLarge };
InflateResult Inflate(std::string_view encoding, std::string_view data, size_t max_bytes,
                      std::string* out);

}  // namespace corvex::framework::internal
