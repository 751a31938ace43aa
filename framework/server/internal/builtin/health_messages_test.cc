/*
 * Checks the hand-written health message codec against literal bytes and against protobuf's
 * generated classes. Requests come from a table of valid and malformed encodings, built by two
 * small byte helpers; responses are compared for statuses inside and outside the enum.
 */
#include "framework/server/internal/builtin/health_messages.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "framework/server/internal/builtin/health.pb.h"

namespace corvex::framework::internal {
namespace {

using grpc::health::v1::HealthCheckRequest;
using grpc::health::v1::HealthCheckResponse;

// Literal bytes, NULs included.
template <size_t N>
std::string Bytes(const char (&bytes)[N]) {
  // N counts the literal's closing NUL, so N - 1 drops just that one: "\x00" gives one zero byte,
  // where a plain C string would end at once and give none.
  return std::string(bytes, N - 1);
}

// A length-delimited field (short values only: the length is one byte).
std::string Field(int number, std::string_view value) {
  // The low three bits of the tag hold wire type 2, so Field(1, "ab") gives 0A 02 61 62. A number
  // above 15 or a value over 127 bytes would need a second varint byte, which this does not write.
  return std::string{static_cast<char>(number << 3 | 2), static_cast<char>(value.size())} +
         std::string(value);
}

// Each case is also parsed by protobuf's generated class, so the decoder is
// held to the reference parser rather than to our reading of the format.
TEST(HealthRequest, DecodesAsProtobufDoes) {
  const struct {
    std::string_view name;
    std::string bytes;
    // nullopt marks bytes that must be rejected, while an empty string is a successful decode. The
    // truncated length case, for example, keeps four of five bytes, so a length of 3 is followed
    // by two.
    std::optional<std::string> want;
  } cases[] = {
      {"empty: the whole server", "", ""},
      {"service", Field(1, "Corvex"), "Corvex"},
      {"unknown fields of every wire type around it",
       Bytes("\x10\x96\x01") +                               // field 2, varint
           Bytes("\x19\x01\x02\x03\x04\x05\x06\x07\x08") +   // field 3, fixed64
           Bytes("\x23\x08\x01\x24") +                       // field 4, a group holding a varint
           Field(1, "ab") + Bytes("\x2d\x01\x02\x03\x04") +  // the service; field 5, fixed32
           Field(6, "x"),                                    // field 6, bytes
       "ab"},
      {"repeated service: the last wins", Field(1, "a") + Field(1, "b"), "b"},
      {"service sent as a varint is an unknown field", Bytes("\x08\x05"), ""},
      {"UTF-8 name", Field(1, "caf\xC3\xA9"), Bytes("caf\xC3\xA9")},
      {"truncated length", Field(1, "abc").substr(0, 4), std::nullopt},
      {"truncated tag varint", Bytes("\x80"), std::nullopt},
      {"truncated unknown varint", Bytes("\x10\x80"), std::nullopt},
      {"zero tag", Bytes("\x00"), std::nullopt},
      {"field number zero", Bytes("\x02\x00"), std::nullopt},
      {"wire type 7", Bytes("\x0f\x00"), std::nullopt},
      {"group end with no start", Bytes("\x0c"), std::nullopt},
      {"group never ended", Bytes("\x23\x08\x01"), std::nullopt},
      {"invalid UTF-8", Field(1, "\xFF"), std::nullopt},
      {"overlong UTF-8", Field(1, "\xC0\x80"), std::nullopt},
      {"UTF-16 surrogate", Field(1, "\xED\xA0\x80"), std::nullopt},
      {"past U+10FFFF", Field(1, "\xF4\x90\x80\x80"), std::nullopt},
      {"invalid UTF-8 in an earlier copy", Field(1, "\xFF") + Field(1, "a"), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeHealthRequest(c.bytes), c.want) << c.name;
    HealthCheckRequest reference;
    const bool parsed = reference.ParseFromString(c.bytes);
    // Compares protobuf with the table rather than with the decoder, so a wrong expectation in a
    // row fails too.
    EXPECT_EQ(parsed, c.want.has_value()) << c.name;
    if (parsed && c.want) {
      EXPECT_EQ(reference.service(), *c.want) << c.name;
    }
  }
}

TEST(HealthResponse, EncodesEveryStatusAsProtobufDoes) {
  EXPECT_EQ(EncodeHealthResponse(kHealthServing), Bytes("\x08\x01"));
  EXPECT_EQ(EncodeHealthResponse(kHealthUnknown), "");  // proto3 leaves defaults out
  // The last three are no named status: 300 needs a two-byte varint (AC 02), and -1 is
  // sign-extended to ten bytes.
  for (int status : std::initializer_list<int>{kHealthUnknown, kHealthServing, kHealthNotServing,
                                               kHealthServiceUnknown, 9, 300, -1}) {
    HealthCheckResponse reference;
    reference.set_status(static_cast<HealthCheckResponse::ServingStatus>(status));
    EXPECT_EQ(EncodeHealthResponse(status), reference.SerializeAsString()) << status;
  }
}

}  // namespace
}  // namespace corvex::framework::internal
