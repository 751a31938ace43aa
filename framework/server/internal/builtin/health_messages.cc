#include "framework/server/internal/builtin/health_messages.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/wire_format_lite.h>

#include <climits>
#include <cstdint>

namespace corvex::framework::internal {
namespace {

using google::protobuf::internal::WireFormatLite;

constexpr int kServiceField = 1;
constexpr int kStatusField = 1;

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or code
// points past U+10FFFF), which protobuf demands of a proto3 string. Our own
// check because protobuf's logs each failure to stderr, a line per bad call
// outside the service's log.
bool IsUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    size_t length;
    uint32_t code;
    uint32_t min;
    if ((lead & 0xE0) == 0xC0) {
      length = 2, code = lead & 0x1F, min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, code = lead & 0x0F, min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, code = lead & 0x07, min = 0x10000;
    } else {
      return false;
    }
    if (text.size() - i < length) return false;
    for (size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

}  // namespace

std::optional<std::string> DecodeHealthRequest(std::string_view bytes) {
  if (bytes.size() > INT_MAX) return std::nullopt;
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(bytes.data()),
                                            static_cast<int>(bytes.size()));
  std::string service;
  while (in.CurrentPosition() < static_cast<int>(bytes.size())) {
    const uint32_t tag = in.ReadTag();
    if (tag == WireFormatLite::MakeTag(kServiceField, WireFormatLite::WIRETYPE_LENGTH_DELIMITED)) {
      // A repeated field keeps its last value, as protobuf's parser does.
      if (!WireFormatLite::ReadString(&in, &service) || !IsUtf8(service)) return std::nullopt;
    } else if (!WireFormatLite::SkipField(&in, tag)) {
      // Truncated, field number 0, a wire type that does not exist, or a group
      // end with no start.
      return std::nullopt;
    }
  }
  return service;
}

std::string EncodeHealthResponse(int status) {
  std::string bytes;
  // proto3 leaves a field at its default (UNKNOWN) out of the message.
  if (status == 0) return bytes;
  google::protobuf::io::StringOutputStream stream(&bytes);
  google::protobuf::io::CodedOutputStream out(&stream);
  WireFormatLite::WriteEnum(kStatusField, status, &out);
  out.Trim();
  return bytes;
}

}  // namespace corvex::framework::internal
