/*
 * Checks the wire helpers against tables of inputs with known results, and against data built on
 * the spot with zlib and Abseil's encoder. Deflate plays the sender for the Inflate tests, while
 * RandomBytes supplies payloads that hardly shrink. Many cases sit on an edge, where one more
 * byte, digit or unit changes the answer. The tests share no state, so they can run in any order.
 */
#include "framework/server/internal/grpc/grpc_wire.h"

#include <absl/strings/escaping.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>

namespace corvex::framework::internal {
namespace {

using std::chrono::nanoseconds;
using namespace std::chrono_literals;

TEST(GrpcTimeout, ReadsEveryUnitAndClampsWhatNoDeadlineNeeds) {
  const struct {
    std::string_view value;
    nanoseconds want;
  } cases[] = {
      {"1H", 1h},
      {"2M", 2min},
      {"3S", 3s},
      {"4m", 4ms},
      {"5u", 5us},
      {"6n", 6ns},
      {"0S", 0ns},
      {"00000001S", 1s},
      {"99999999n", 99'999'999ns},
      {"99999999S", 99'999'999s},
      {"876600H", kMaxGrpcTimeout},  // exactly 100 years
      {"52596001M", kMaxGrpcTimeout},
      {"99999999M", kMaxGrpcTimeout},
      {"99999999H", kMaxGrpcTimeout},  // 11,000 years: past 64-bit nanoseconds
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseGrpcTimeout(c.value), std::optional<nanoseconds>(c.want)) << c.value;
  }
  // The cap is 876,600 hours, or 52,596,000 minutes: this value meets it exactly and the next
  // stays one minute below. ParseGrpcTimeout compares the amount with the cap divided by the unit
  // before it multiplies, so even "99999999H" cannot overflow.
  EXPECT_EQ(ParseGrpcTimeout("52596000M"), kMaxGrpcTimeout);
  EXPECT_LT(*ParseGrpcTimeout("52595999M"), kMaxGrpcTimeout);
}

TEST(GrpcTimeout, RefusesMalformedValues) {
  // The length check (2 to 9 bytes) refuses the first four. Units are case-sensitive, so "1s" and
  // "1h" fail on their last byte, as does "1S " on its space; the rest fail in the digit loop.
  for (std::string_view value : {"", "S", "7", "123456789S", "1s", "1h", "1x", "1 S", " 1S", "1S ",
                                 "-1S", "+1S", "1SS", "1.5S", "0x1S"}) {
    EXPECT_EQ(ParseGrpcTimeout(value), std::nullopt) << value;
  }
  // The explicit length keeps the NUL inside the view. Built from the bare literal, the view would
  // end at "1" and be refused for its length alone.
  EXPECT_EQ(ParseGrpcTimeout(std::string_view("1\0S", 3)), std::nullopt);
}

// The five-byte case straddles both ends of the range sent as is: 0x1F and 0x7F are escaped, 0x20
// and 0x7E are not.
TEST(GrpcMessage, EncodesControlBytesNonAsciiAndPercent) {
  const struct {
    std::string_view text;
    std::string_view want;
  } cases[] = {
      {"", ""},
      {"entity not found: 7 ~!", "entity not found: 7 ~!"},
      {"100%", "100%25"},
      {"line\nnext\r\t", "line%0Anext%0D%09"},
      {std::string_view("\0\x1F\x20\x7E\x7F", 5), "%00%1F ~%7F"},
      {"caf\xC3\xA9", "caf%C3%A9"},  // UTF-8 travels byte by byte
      {"\xFF", "%FF"},
  };
  for (const auto& c : cases) EXPECT_EQ(PercentEncode(c.text), c.want) << c.text;
}

TEST(Base64, EncodesPaddedAndDecodesWithOrWithoutPadding) {
  // RFC 4648, section 10.
  const struct {
    std::string_view bytes, padded, unpadded;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {std::string_view("\0\xFF\xFE", 3), "AP/+", "AP/+"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(absl::Base64Escape(std::string(c.bytes)), c.padded) << c.padded;
    EXPECT_EQ(DecodeBase64(c.padded), std::optional<std::string>(c.bytes)) << c.padded;
    EXPECT_EQ(DecodeBase64(c.unpadded), std::optional<std::string>(c.bytes)) << c.unpadded;
  }
  // Every byte value once; 256 is 3 * 85 + 1, so the encoded text also ends in two padding
  // characters.
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  EXPECT_EQ(DecodeBase64(absl::Base64Escape(all)), all);
}

TEST(Framing, PrefixReadsBackWhatWasWrittenAndWaitsForFiveBytes) {
  // From 255 to 256 the length carries into the next byte of the prefix, and 70000 (0x011170)
  // needs a third.
  for (size_t size : {size_t{0}, size_t{1}, size_t{255}, size_t{256}, size_t{70000}}) {
    const std::string framed = FramedMessage(std::string(size, 'x'));
    ASSERT_EQ(framed.size(), kFramePrefixBytes + size);
    const std::optional<FramePrefix> prefix = ReadFramePrefix(framed);
    ASSERT_TRUE(prefix.has_value()) << size;
    EXPECT_FALSE(prefix->compressed);
    EXPECT_EQ(prefix->length, size);
  }
  // The length's bytes are big-endian; the flag byte is any non-zero value.
  const std::optional<FramePrefix> large = ReadFramePrefix(std::string("\x01\xff\x00\x01\x02", 5));
  ASSERT_TRUE(large.has_value());
  EXPECT_TRUE(large->compressed);
  // A top byte above 0x7F shows that the prefix is read as unsigned bytes; a sign-extended char
  // would spoil the length.
  EXPECT_EQ(large->length, 0xff000102u);
  EXPECT_FALSE(ReadFramePrefix(std::string("\0\0\0\0", 4)).has_value());
}

TEST(Base64, RefusesInvalidText) {
  // One leftover character, partial or misplaced padding, other alphabets.
  for (std::string_view text : {"Z", "Zm9vY", "Zg=", "Zg===", "Zm9v=", "=Zg", "Zg==Zg==", "Zg=a",
                                "Zm9-", "Zm9_", "Z$==", "Zm9v\x80"}) {
    EXPECT_EQ(DecodeBase64(text), std::nullopt) << text;
  }
}

// Compresses as a sender would: gzip (window bits 31) or zlib (15).
std::string Deflate(std::string_view encoding, std::string_view data) {
  z_stream z{};
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return void and this function returns
  // a string.
  EXPECT_EQ(deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, encoding == "gzip" ? 31 : 15, 8,
                         Z_DEFAULT_STRATEGY),
            Z_OK);
  // deflateBound gives the worst-case size, so the single Z_FINISH call below has room to reach
  // Z_STREAM_END.
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string RandomBytes(size_t size) {
  // The constant seed yields the same bytes on every run, so a failure can be reproduced.
  std::mt19937 random(7);
  std::string bytes(size, '\0');
  for (char& b : bytes) b = static_cast<char>(random());
  return bytes;
}

TEST(Inflate, ReadsBothEncodingsUpToTheLimit) {
  // Incompressible bytes over several steps of output growth, and text.
  const std::string messages[] = {"", "entitlement", RandomBytes(300 * 1024),
                                  std::string(200 * 1024, 'a')};
  for (std::string_view encoding : {"gzip", "deflate"}) {
    for (const std::string& message : messages) {
      SCOPED_TRACE(std::string(encoding) + " of " + std::to_string(message.size()) + " bytes");
      const std::string sent = Deflate(encoding, message);
      std::string out;
      // With the limit equal to the size, the output is full before Inflate has seen the stream
      // end, so it must go on with its spare byte. The empty message runs that way from the start,
      // with a limit of 0.
      ASSERT_EQ(Inflate(encoding, sent, message.size(), &out), InflateResult::kOk);
      EXPECT_EQ(out, message);
      if (!message.empty()) {
        // One byte less and the last byte lands in the spare: "entitlement" has 11 bytes, so with
        // a limit of 10 the eleventh gives kTooLarge.
        EXPECT_EQ(Inflate(encoding, sent, message.size() - 1, &out), InflateResult::kTooLarge);
        EXPECT_TRUE(out.empty());
      }
    }
  }
}

TEST(Inflate, StopsABombWithoutHoldingMoreThanTheLimit) {
  // 64 KiB on the wire that would become 64 MiB.
  const std::string bomb = Deflate("gzip", std::string(64 << 20, '\0'));
  ASSERT_LT(bomb.size(), 100u * 1024);
  // Not a power of two, where std::string's own growth would overshoot.
  constexpr size_t kLimit = (3 << 20) + 1;
  std::string out;
  EXPECT_EQ(Inflate("gzip", bomb, kLimit, &out), InflateResult::kTooLarge);
  // Clearing a string keeps its buffer, so the capacity still shows the most that was held. Room
  // doubles from 64 KiB to 2 MiB, and the next step is cut from 4 MiB to kLimit.
  EXPECT_LE(out.capacity(), kLimit);
}

TEST(Inflate, ReadsConcatenatedGzipMembers) {
  const std::string sent = Deflate("gzip", "seat ") + Deflate("gzip", "granted");
  std::string out;
  ASSERT_EQ(Inflate("gzip", sent, 100, &out), InflateResult::kOk);
  EXPECT_EQ(out, "seat granted");
}

TEST(Inflate, RefusesCorruptOrForeignData) {
  const std::string message = RandomBytes(1000);
  const std::string gzip = Deflate("gzip", message);
  const std::string zlib = Deflate("deflate", message);
  std::string bad_crc = gzip;
  // A gzip member ends with a 4-byte CRC-32 and a 4-byte length, so the CRC starts 8 bytes from
  // the end.
  bad_crc[bad_crc.size() - 8] ^= 1;  // the trailer's CRC-32
  std::string bad_adler = zlib;
  // A zlib stream ends with its Adler-32, so the last byte belongs to the checksum.
  bad_adler.back() ^= 1;
  const struct {
    std::string_view name, encoding;
    std::string data;
  } cases[] = {
      {"gzip truncated", "gzip", gzip.substr(0, gzip.size() - 1)},
      {"deflate truncated", "deflate", zlib.substr(0, zlib.size() / 2)},
      {"gzip bad crc", "gzip", bad_crc},
      {"deflate bad adler", "deflate", bad_adler},
      {"zlib sent as gzip", "gzip", zlib},
      {"gzip sent as deflate", "deflate", gzip},
      {"bytes after the zlib stream", "deflate", zlib + "x"},
      {"garbage after a gzip member", "gzip", gzip + "garbage"},
      {"not compressed", "gzip", message},
      {"empty", "deflate", ""},
      {"unknown encoding", "br", gzip},
      {"identity", "identity", message},
  };
  for (const auto& c : cases) {
    // Starting non-empty proves that Inflate clears the output itself, even when it refuses the
    // encoding before reading any data.
    std::string out = "stale";
    // The 1 MiB limit is far above the 1000-byte message, so size cannot be what stops a case.
    EXPECT_EQ(Inflate(c.encoding, c.data, 1 << 20, &out), InflateResult::kCorrupt) << c.name;
    EXPECT_TRUE(out.empty()) << c.name;
  }
  EXPECT_TRUE(CanInflate("gzip"));
  EXPECT_TRUE(CanInflate("deflate"));
  EXPECT_FALSE(CanInflate("identity"));
  EXPECT_FALSE(CanInflate("GZIP"));
}

}  // namespace
}  // namespace corvex::framework::internal
