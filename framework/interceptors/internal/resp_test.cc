/*
 * Checks the protocol helpers against fixed inputs and results, with no server involved. The slot,
 * redirect and address tests walk tables of cases and print the input on failure, so that the
 * failing row can be found. In rows marked invalid the remaining expected fields are fillers that
 * are not compared.
 */
#include "framework/interceptors/internal/resp.h"

#include <gtest/gtest.h>

namespace corvex::framework::interceptors::internal {
namespace {

TEST(RespTest, EncodesCommandsAsBulkStringArrays) {
  EXPECT_EQ(EncodeCommand({"HGET", "apps", "billing"}),
            "*3\r\n$4\r\nHGET\r\n$4\r\napps\r\n$7\r\nbilling\r\n");
  EXPECT_EQ(EncodeCommand({"ASKING"}), "*1\r\n$6\r\nASKING\r\n");
  // Binary-safe: an argument may hold CR LF or be empty.
  EXPECT_EQ(EncodeCommand({"AUTH", "a\r\nb", ""}),
            "*3\r\n$4\r\nAUTH\r\n$4\r\na\r\nb\r\n$0\r\n\r\n");
}

TEST(RespTest, KeySlotHashesTheKeyOrItsTag) {
  struct Case {
    const char* key;
    uint16_t slot;
    const char* what;
  };
  // 0x31C3 is 12739, below 16384, so the modulo leaves the check value intact and the first row
  // tests the CRC itself. The rows expecting 12182 tie the tagged forms to the slot of plain
  // "foo".
  const Case cases[] = {
      {"123456789", 0x31C3, "the CRC16-XModem check value"},
      {"foo", 12182, "a plain key"},
      {"", 0, "the empty key"},
      {"{foo}.bar", 12182, "a tag"},
      {"x{foo}y{bar}", 12182, "the first tag only"},
      {"foo{}{bar}", 8363, "an empty tag: the whole key counts"},
      {"foo{{bar}}zap", 4015, "the tag is \"{bar\", up to the first '}'"},
  };
  for (const Case& c : cases) EXPECT_EQ(KeySlot(c.key), c.slot) << c.key << ": " << c.what;
}

TEST(RespTest, ParsesClusterRedirects) {
  struct Case {
    const char* error;
    bool valid;
    bool ask;
    uint16_t slot;
    const char* address;
  };
  // 16383 and 16384 sit on either side of the slot limit. "MOVED 12" fails for want of a second
  // blank, "MOVED 12 " because the address after it is empty.
  const Case cases[] = {
      {"MOVED 3999 127.0.0.1:6381", true, false, 3999, "127.0.0.1:6381"},
      {"ASK 16383 10.0.0.7:7001", true, true, 16383, "10.0.0.7:7001"},
      {"MOVED 16384 127.0.0.1:6381", false, false, 0, ""},
      {"MOVED abc 127.0.0.1:6381", false, false, 0, ""},
      {"MOVED 12", false, false, 0, ""},
      {"MOVED 12 ", false, false, 0, ""},
      {"ERR unknown command", false, false, 0, ""},
      {"WRONGTYPE Operation against a key holding the wrong kind of value", false, false, 0, ""},
  };
  for (const Case& c : cases) {
    const auto redirect = ParseRedirect(c.error);
    ASSERT_EQ(redirect.has_value(), c.valid) << c.error;
    // The assertion above ends the test on a mismatch, so an empty result that gets here was
    // expected and has no fields to compare.
    if (!redirect) continue;
    EXPECT_EQ(redirect->ask, c.ask) << c.error;
    EXPECT_EQ(redirect->slot, c.slot) << c.error;
    EXPECT_EQ(redirect->address, c.address) << c.error;
  }
}

TEST(RespTest, SplitsAddresses) {
  struct Case {
    const char* address;
    bool valid;
    const char* host;
    const char* port;
  };
  // The rejected rows each reach a different check: an empty host, a port that is not all digits,
  // and a bracket that is never closed.
  const Case cases[] = {
      {"127.0.0.1:6380", true, "127.0.0.1", "6380"},
      {"redis.internal", true, "redis.internal", "6379"},
      {"[::1]:7000", true, "::1", "7000"},
      {"[::1]", true, "::1", "6379"},
      {":6379", false, "", ""},
      {"host:http", false, "", ""},
      {"[::1", false, "", ""},
  };
  for (const Case& c : cases) {
    const auto split = SplitHostPort(c.address);
    ASSERT_EQ(split.has_value(), c.valid) << c.address;
    if (!split) continue;
    EXPECT_EQ(split->host, c.host) << c.address;
    EXPECT_EQ(split->port, c.port) << c.address;
  }
}

}  // namespace
}  // namespace corvex::framework::interceptors::internal
