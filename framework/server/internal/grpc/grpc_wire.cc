#include "framework/server/internal/grpc/grpc_wire.h"

#include <absl/strings/escaping.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdint>

namespace corvex::framework::internal {
namespace {

// Nanoseconds per unit of a "grpc-timeout"; 0 for a byte that is no unit.
int64_t UnitNanos(char unit) {
  switch (unit) {
    case 'H':
      return 3'600'000'000'000;
    case 'M':
      return 60'000'000'000;
    case 'S':
      return 1'000'000'000;
    case 'm':
      return 1'000'000;
    case 'u':
      return 1'000;
    case 'n':
      return 1;
    default:
      return 0;
  }
}

// zlib's window bits: 15 (the largest window) reads a zlib stream; adding 16
// reads a gzip member instead.
constexpr int kZlibWindowBits = 15;
constexpr int kGzipWindowBits = 16 + 15;

// The first room given to an inflated message; later it doubles.
constexpr size_t kInflateStep = 64 * 1024;

// Gives `out` (holding `kept` bytes) room for at least `size` bytes, with
// capacity never past `limit`: std::string's own growth may double capacity,
// which would let a message that inflates hugely hold twice its limit.
void Grow(std::string* out, size_t kept, size_t size, size_t limit) {
  size = std::min(limit, std::max(size, 2 * kept));
  if (size > out->capacity()) {
    std::string grown;
    grown.reserve(size);
    grown.assign(out->data(), kept);
    out->swap(grown);
  }
  out->resize(size);
}

// Owns a zlib stream so that every way out of Inflate ends it.
class InflateStream {
 public:
  explicit InflateStream(int window_bits) { ok_ = inflateInit2(&z_, window_bits) == Z_OK; }
  ~InflateStream() {
    if (ok_) inflateEnd(&z_);
  }
  InflateStream(const InflateStream&) = delete;
  InflateStream& operator=(const InflateStream&) = delete;

  bool ok() const { return ok_; }
  z_stream* get() { return &z_; }

 private:
  z_stream z_{};
  bool ok_ = false;
};

}  // namespace

std::string FrameFor(size_t size) {
  std::string frame(kFramePrefixBytes + size, '\0');
  for (int i = 0; i < 4; ++i) frame[1 + i] = static_cast<char>((size >> (24 - 8 * i)) & 0xff);
  return frame;
}

std::string FramedMessage(std::string_view message) {
  std::string frame = FrameFor(message.size());
  message.copy(frame.data() + kFramePrefixBytes, message.size());
  return frame;
}

std::optional<FramePrefix> ReadFramePrefix(std::string_view bytes) {
  if (bytes.size() < kFramePrefixBytes) return std::nullopt;
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  return FramePrefix{
      b[0] != 0, (size_t{b[1]} << 24) | (size_t{b[2]} << 16) | (size_t{b[3]} << 8) | size_t{b[4]}};
}

std::optional<std::chrono::nanoseconds> ParseGrpcTimeout(std::string_view value) {
  if (value.size() < 2 || value.size() > 9) return std::nullopt;
  const int64_t unit = UnitNanos(value.back());
  if (unit == 0) return std::nullopt;
  int64_t amount = 0;
  for (char c : value.substr(0, value.size() - 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    amount = amount * 10 + (c - '0');  // at most 8 digits: no overflow
  }
  if (amount > kMaxGrpcTimeout.count() / unit) return kMaxGrpcTimeout;
  return std::chrono::nanoseconds(amount * unit);
}

std::string PercentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte <= 0x7E && byte != '%') {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xF]);
    }
  }
  return out;
}

std::optional<std::string> DecodeBase64(std::string_view text) {
  // Abseil's decoder takes padded and unpadded input alike. Debian's Abseil
  // has its own string_view, hence the conversions.
  std::string bytes;
  if (!absl::Base64Unescape(absl::string_view(text.data(), text.size()), &bytes)) {
    return std::nullopt;
  }
  return bytes;
}

bool CanInflate(std::string_view encoding) { return encoding == "gzip" || encoding == "deflate"; }

InflateResult Inflate(std::string_view encoding, std::string_view data, size_t max_bytes,
                      std::string* out) {
  out->clear();
  if (!CanInflate(encoding)) return InflateResult::kCorrupt;
  const bool gzip = encoding == "gzip";
  InflateStream stream(gzip ? kGzipWindowBits : kZlibWindowBits);
  if (!stream.ok()) return InflateResult::kCorrupt;
  z_stream* z = stream.get();
  // zlib never writes through next_in; its API is merely older than const.
  z->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z->avail_in = static_cast<uInt>(data.size());
  if (z->avail_in != data.size()) return InflateResult::kTooLarge;  // over 4 GiB compressed

  // One byte past the limit is room enough to see that the message is too large.
  char spare = 0;
  size_t produced = 0;
  for (;;) {
    const bool at_limit = produced == max_bytes;
    if (!at_limit && out->size() == produced) {
      Grow(out, produced, produced + kInflateStep, max_bytes);
    }
    z->next_out = at_limit ? reinterpret_cast<Bytef*>(&spare)
                           : reinterpret_cast<Bytef*>(out->data() + produced);
    // zlib counts room in 32 bits; a larger room is simply filled in turns.
    z->avail_out =
        at_limit ? 1 : static_cast<uInt>(std::min<size_t>(out->size() - produced, UINT_MAX));
    const uInt room = z->avail_out;
    const int rc = inflate(z, Z_NO_FLUSH);
    const size_t written = room - z->avail_out;
    if (at_limit && written > 0) {
      out->clear();
      return InflateResult::kTooLarge;
    }
    produced += written;
    if (rc == Z_STREAM_END) {
      // A gzip body may hold several members back to back (RFC 1952, 2.2).
      if (gzip && z->avail_in > 0) {
        if (inflateReset(z) != Z_OK) break;
        continue;
      }
      if (z->avail_in > 0) break;  // bytes after the zlib stream
      out->resize(produced);
      return InflateResult::kOk;
    }
    // Anything else is corrupt data, or input that ends before its stream
    // does (no progress with output room left).
    if (rc != Z_OK) break;
  }
  out->clear();
  return InflateResult::kCorrupt;
}

}  // namespace corvex::framework::internal
