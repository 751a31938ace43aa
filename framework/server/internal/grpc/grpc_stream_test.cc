/*
 * Tests the header, message and trailer functions on hand-made input, without a connection. Gzip
 * and Compressed build request bytes as a compressing client would send them, so that ReadMessage
 * is checked on plain, compressed, oversized, cut-off and corrupt messages.
 */
#include "framework/server/internal/grpc/grpc_stream.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "framework/server/internal/grpc/grpc_wire.h"

namespace corvex::framework::internal {
namespace {

TEST(RequestHeaders, CallHeadersAreReadAndOnlyMetadataIsStoredAndCounted) {
  RequestHeaders request;
  struct Case {
    std::string key, value;
    bool stored;
  };
  // The entries run through one RequestHeaders in turn, so the checks after the loop see their
  // combined effect. Only two of them may end up as metadata.
  const Case cases[] = {
      {":path", "/pkg.Service/Method", false},
      {":method", "POST", false},
      {"content-type", "application/grpc", false},
      {"te", "trailers", false},
      {"grpc-timeout", "250m", false},
      {"grpc-encoding", "gzip", false},
      {"grpc-accept-encoding", "gzip", false},
      {"authorization", "Bearer x", true},
      {"trace-bin", "AAEC", true},  // base64 of 00 01 02
      {"broken-bin", "not base64!", false},
  };
  int64_t charged = 0;
  for (const Case& c : cases) {
    const int64_t cost = request.Add(c.key, c.value);
    // A cost above 0 can stand for "stored", because each stored entry is charged
    // kMetadataEntryCost on top of its bytes.
    EXPECT_EQ(cost > 0, c.stored) << c.key;
    charged += cost;
  }
  EXPECT_EQ(request.head.path, "/pkg.Service/Method");
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.encoding, "gzip");
  ASSERT_TRUE(request.timeout.has_value());
  EXPECT_EQ(*request.timeout, std::chrono::milliseconds(250));
  ASSERT_EQ(request.head.metadata.size(), 2u);
  // The length is given because the value starts with a zero byte, where a plain C string would
  // end.
  EXPECT_EQ(request.head.metadata.find("trace-bin")->second, std::string("\0\1\2", 3));
  // Dropping gives back exactly what was charged.
  EXPECT_EQ(request.DropMetadata(), charged);
  EXPECT_TRUE(request.head.metadata.empty());
}

std::string Gzip(const std::string& data) {
  z_stream z{};
  // For zlib, 31 is the largest window, 15 bits, plus 16 to ask for a gzip header and trailer
  // instead of zlib's own.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  // deflateBound gives an upper limit for the output, so the single deflate call with Z_FINISH has
  // room to complete. The string is cut to the real length afterwards.
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string Compressed(const std::string& payload) {
  std::string framed = FramedMessage(payload);
  // The first byte of the frame is the compressed flag. The payload is not touched, so the caller
  // decides whether it really is compressed.
  framed[0] = 1;
  return framed;
}

TEST(ReadMessage, WholeMessagesOnlyAndRefusalsAsSoonAsTheyAreKnown) {
  // The second message has no bytes, yet it is a whole message and must not be mistaken for one
  // still arriving.
  const std::string two = FramedMessage("hello") + FramedMessage("");
  NextMessage first = ReadMessage(two, "", 100);
  ASSERT_EQ(first.kind, NextMessage::Kind::kMessage);
  EXPECT_EQ(first.message, "hello");
  EXPECT_EQ(first.consumed, kFramePrefixBytes + 5);
  NextMessage second = ReadMessage(std::string_view(two).substr(first.consumed), "", 100);
  ASSERT_EQ(second.kind, NextMessage::Kind::kMessage);
  EXPECT_EQ(second.message, "");

  // Not whole yet: the prefix, then all but the last byte.
  EXPECT_EQ(ReadMessage(two.substr(0, 3), "", 100).kind, NextMessage::Kind::kNeedMore);
  // The first frame has 10 bytes, 5 of prefix and 5 of text, so 9 leave it one short.
  EXPECT_EQ(ReadMessage(two.substr(0, 9), "", 100).kind, NextMessage::Kind::kNeedMore);

  // Too long: refused from its prefix alone, before the bytes arrive.
  NextMessage long_one = ReadMessage(FramedMessage(std::string(200, 'x')).substr(0, 5), "", 100);
  ASSERT_EQ(long_one.kind, NextMessage::Kind::kRefused);
  EXPECT_EQ(long_one.refusal.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);

  // Compressed: inflated, or refused when it inflates past the limit or is
  // no gzip; taken as it is in an encoding the server lacks.
  const std::string big(1000, 'a');
  NextMessage inflated = ReadMessage(Compressed(Gzip("hello")), "gzip", 100);
  ASSERT_EQ(inflated.kind, NextMessage::Kind::kMessage);
  EXPECT_EQ(inflated.message, "hello");
  // A thousand equal letters compress to well under 100 bytes, so the prefix passes the limit
  // check and the refusal comes from inflating.
  NextMessage bomb = ReadMessage(Compressed(Gzip(big)), "gzip", 100);
  ASSERT_EQ(bomb.kind, NextMessage::Kind::kRefused);
  EXPECT_EQ(bomb.refusal.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  // The length is fine and the encoding is known, so only the content is at fault. INTERNAL tells
  // this apart from a message that is too large.
  NextMessage corrupt = ReadMessage(Compressed("nonsense"), "gzip", 100);
  ASSERT_EQ(corrupt.kind, NextMessage::Kind::kRefused);
  EXPECT_EQ(corrupt.refusal.error_code(), grpc::StatusCode::INTERNAL);
  NextMessage unknown = ReadMessage(Compressed("as-is"), "snappy", 100);
  ASSERT_EQ(unknown.kind, NextMessage::Kind::kMessage);
  EXPECT_EQ(unknown.message, "as-is");
}

TEST(TrailersOf, StatusTextIsPercentEncodedAndMayBeEmpty) {
  const StatusTrailers ok = TrailersOf(grpc::Status::OK);
  EXPECT_EQ(ok.code, "0");
  EXPECT_EQ(ok.message, "");
  const StatusTrailers denied =
      TrailersOf(grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "50% off\n"));
  EXPECT_EQ(denied.code, "7");
  // The percent sign becomes %25 and the newline %0A, while the space is printable ASCII and stays
  // as it is.
  EXPECT_EQ(denied.message, "50%25 off%0A");
}

}  // namespace
}  // namespace corvex::framework::internal
