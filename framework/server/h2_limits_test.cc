// The HTTP/2 transport at its limits and in its stop, seen from the wire: a
// raw client (testing/h2_test_client.h) sends what no well-behaved gRPC
// client would and records every frame the server sends.
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/server/testing/h2_test_client.h"

namespace corvex::framework {
namespace {

using namespace corvex::framework::testing;  // NOLINT: the test client's vocabulary

// ---- Floods --------------------------------------------------------------------

// Frames sent in one burst. Within the budget they end with a call, which
// must be answered; past it, the GOAWAY's debug data names the flood.
struct Flood {
  const char* name;
  std::function<std::string()> frames;
  int32_t call;       // the stream of the closing call
  const char* debug;  // nullptr: within the budget
  int ping_acks;
};

std::string Repeat(int n, const std::function<std::string(int)>& one) {
  std::string bytes;
  for (int i = 0; i < n; ++i) bytes += one(i);
  return bytes;
}

// Opens stream 2i+1 with an unfinished call and cancels it at once.
std::string OpenAndReset(int i) {
  const int32_t id = 2 * i + 1;
  return Frame(kHeadersFrame, kEndHeaders, id, HeaderBlock(RequestHeaders("/Test/echo"))) +
         RstStream(id, NGHTTP2_CANCEL);
}

// HEADERS on stream 1 then `continuations` CONTINUATION frames, each one
// header long; with `finish`, the last one ends the block and the call's
// message follows.
std::string LongHeaderBlock(int continuations, bool finish) {
  std::string bytes = Frame(kHeadersFrame, 0, 1, HeaderBlock(RequestHeaders("/Test/echo")));
  for (int i = 0; i < continuations; ++i) {
    const bool last = finish && i == continuations - 1;
    bytes += Frame(kContinuation, last ? kEndHeaders : 0, 1,
                   HeaderBlock({{"x-part-" + std::to_string(i), "v"}}));
  }
  if (finish) bytes += Frame(kData, kEndStream, 1, Prefixed(Request(7)));
  return bytes;
}

std::string EmptySettings(int) { return Frame(kSettings, 0, 0, ""); }

// Pings sent in one burst, with nothing answered between them, are
// acknowledged up to the server's budget; past it the caller is told to calm
// down and dropped. The same for streams opened and cancelled at once (the
// rapid reset attack) and for a header block that never ends. Within the
// budget the connection goes on serving.
TEST(H2Limits, FloodsPastTheirBudgetEndTheConnectionWithEnhanceYourCalm) {
  const auto call = [](int32_t stream) { return CallFrames(stream, "/Test/echo", Request(7)); };
  const Flood floods[] = {
      {"a few pings", [&] { return Repeat(5, Ping) + call(1); }, 1, nullptr, 5},
      {"a ping flood", [] { return Repeat(300, Ping); }, 0, "too_many_pings", 0},
      {"a SETTINGS flood", [] { return Repeat(300, EmptySettings); }, 0, "too_many_settings", 0},
      {"a few resets", [&] { return Repeat(10, OpenAndReset) + call(21); }, 21, nullptr, 0},
      // Twice the burst: the refill (33 a second) could catch up only if
      // reading them took half a minute.
      {"a reset flood", [] { return Repeat(2000, OpenAndReset); }, 0, "too_many_resets", 0},
      {"a long header block", [] { return LongHeaderBlock(30, true); }, 1, nullptr, 0},
      {"a CONTINUATION flood", [] { return LongHeaderBlock(40, false); }, 0,
       "too_many_continuations", 0},
  };
  RunningServer running(Echo);
  for (const Flood& flood : floods) {
    SCOPED_TRACE(flood.name);
    H2TestClient client(running.port());
    ASSERT_TRUE(client.connected());
    client.Handshake();
    client.SendRawStreams(flood.frames());
    if (flood.debug != nullptr) {
      EXPECT_TRUE(client.ReadUntilClosed());
      ASSERT_TRUE(HasGoaway(client));
      EXPECT_EQ(client.goaways().back().code, NGHTTP2_ENHANCE_YOUR_CALM);
      EXPECT_EQ(client.goaways().back().debug, flood.debug);
      continue;
    }
    ASSERT_TRUE(client.ReadUntil([&] { return client.answered(flood.call); }))
        << (HasGoaway(client) ? client.goaways().back().debug : "closed without a GOAWAY");
    ExpectEcho(client.stream(flood.call), 7);
    // Nothing else: no GOAWAY, no answer on a cancelled stream.
    EXPECT_FALSE(HasGoaway(client));
    EXPECT_EQ(client.streams_seen(), 1u);
    EXPECT_EQ(client.ping_acks(), flood.ping_acks);
  }
}

// Pings that each follow an answer are a busy caller's probes (gRPC
// clients measure bandwidth so), not a flood: past the budget they are
// still acknowledged.
TEST(H2Limits, PingsBetweenAnswersNeverExhaustTheBudget) {
  ConnectionLimits limits;
  limits.ping_burst = 5;
  limits.pings_per_second = 1;
  RunningServer running(Echo, limits);
  H2TestClient client(running.port());
  ASSERT_TRUE(client.connected());
  client.Handshake();
  for (int i = 0; i < 30; ++i) {
    client.SendRaw(Ping(i));
    const int32_t id = client.SubmitCall("/Test/echo", Request(i));
    ASSERT_TRUE(client.ReadUntil([&] {
      return client.answered(id) && client.ping_acks() == i + 1;
    })) << "round "
        << i;
    ExpectEcho(client.stream(id), i);
  }
  EXPECT_FALSE(HasGoaway(client));
}

// ---- Header list ---------------------------------------------------------------

// A call whose header list is over the advertised 16 KiB is answered
// RESOURCE_EXHAUSTED without running, and the connection serves the next.
TEST(H2Limits, AHeaderListOverTheLimitFailsThatCallOnly) {
  std::atomic<int> ran{0};
  RunningServer running([&](Call& call) {
    ++ran;
    return Echo(call);
  });
  H2TestClient client(running.port());
  ASSERT_TRUE(client.connected());
  client.Handshake();
  const int32_t big =
      client.SubmitCall("/Test/echo", Request(1), {{"x-big", std::string(17 * 1024, 'b')}});
  ASSERT_TRUE(client.ReadUntil([&] { return client.answered(big); }));
  const StreamSeen& refused = client.stream(big);
  EXPECT_EQ(refused.status(), static_cast<int>(grpc::StatusCode::RESOURCE_EXHAUSTED));
  EXPECT_EQ(refused.message_header(), "received header list larger than 16384 bytes");
  EXPECT_TRUE(refused.trailers.empty()) << "trailers-only";
  EXPECT_TRUE(refused.data.empty());
  EXPECT_EQ(ran.load(), 0);

  // Just under the limit, on the same connection.
  const int32_t next =
      client.SubmitCall("/Test/echo", Request(2), {{"x-big", std::string(15 * 1024, 'b')}});
  ASSERT_TRUE(client.ReadUntil([&] { return client.answered(next); }));
  ExpectEcho(client.stream(next), 2);
  EXPECT_EQ(ran.load(), 1);
  EXPECT_FALSE(HasGoaway(client));
}

// A call answered before its caller finished sending (here: a message over
// the limit) is answered RESOURCE_EXHAUSTED at once, and its stream is then
// reset, so that the caller stops sending what nobody will read.
TEST(H2Limits, AnAnswerBeforeTheRequestEndsIsFollowedByAReset) {
  ConnectionLimits limits;
  limits.max_message_bytes = 1024;
  RunningServer running(Echo, limits);
  H2TestClient client(running.port());
  ASSERT_TRUE(client.connected());
  client.Handshake();
  const std::string prefix = Prefixed(std::string(4096, 'm')).substr(0, 5);
  client.SendRawStreams(
      Frame(kHeadersFrame, kEndHeaders, 1, HeaderBlock(RequestHeaders("/Test/echo"))) +
      Frame(kData, 0, 1, prefix + std::string(100, 'm')));
  ASSERT_TRUE(client.ReadUntil([&] { return client.stream(1).reset.has_value(); }));
  EXPECT_EQ(client.stream(1).status(), static_cast<int>(grpc::StatusCode::RESOURCE_EXHAUSTED));
  EXPECT_EQ(client.stream(1).message_header(), "Received message larger than max (4096 vs. 1024)");
  EXPECT_EQ(client.stream(1).reset, NGHTTP2_NO_ERROR);
  EXPECT_FALSE(HasGoaway(client));
}

// ---- Graceful stop -----------------------------------------------------------------

// The stop tells the caller to open nothing more (GOAWAY with the highest
// stream id), proves with a PING that every stream the caller opened has
// arrived, then names the last stream it will serve; a stream opened after
// that is never served, the call in progress is answered and Start returns.
TEST(H2Limits, GracefulStopAnnouncesPingsThenNamesTheLastStream) {
  Hold hold;
  RunningServer running([&](Call& call) { return hold(call); });
  // A failed expectation must not leave the operation held: the server
  // waits for its operations when it is destroyed.
  const std::shared_ptr<void> release_on_exit(nullptr, [&](void*) { hold.Release(); });
  H2TestClient client(running.port());
  ASSERT_TRUE(client.connected());
  client.Handshake();
  const int32_t held = client.SubmitCall("/Test/echo", Request(5));
  ASSERT_TRUE(hold.WaitEntered(1));

  running.server().Shutdown();
  ASSERT_TRUE(client.ReadUntil([&] { return client.goaways().size() >= 2; }));
  // GOAWAY, PING, GOAWAY in that order among the server's frames.
  std::vector<std::pair<uint8_t, uint8_t>> stop;
  for (const auto& frame : client.frames()) {
    if (frame.first == kGoaway || (frame.first == kPing && (frame.second & kAck) == 0)) {
      stop.push_back(frame);
    }
  }
  ASSERT_EQ(stop.size(), 3u);
  EXPECT_EQ(stop[0].first, kGoaway);
  EXPECT_EQ(stop[1].first, kPing);
  EXPECT_EQ(stop[2].first, kGoaway);
  EXPECT_EQ(client.goaways()[0].last_stream, kMaxStreamId);
  EXPECT_EQ(client.goaways()[0].code, NGHTTP2_NO_ERROR);
  EXPECT_EQ(client.goaways()[1].last_stream, held);
  EXPECT_EQ(client.goaways()[1].code, NGHTTP2_NO_ERROR);

  // A stream past the last one: nghttp2 would not open it, so by hand.
  const int32_t late = held + 2;
  client.SendRawStreams(CallFrames(late, "/Test/echo", Request(6)));
  hold.Release();
  ASSERT_TRUE(client.ReadUntil([&] { return client.answered(held); }));
  ExpectEcho(client.stream(held), 5);
  EXPECT_TRUE(client.ReadUntilClosed());
  EXPECT_TRUE(client.stream(late).headers.empty());
  EXPECT_EQ(hold.entered(), 1);
  EXPECT_EQ(running.Stop(), 0);
}

// ---- Flow control ----------------------------------------------------------------

// A 3 MB answer to a caller with a 16 KiB window that hands back credit 1 KiB
// at a time arrives whole.
TEST(H2Limits, ALargeAnswerFollowsTheCallersSmallWindow) {
  std::string text(3 * 1000 * 1000, '\0');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  RunningServer running([&](Call& call) {
    auto out = std::make_unique<AddUsePersonResp>();
    out->set_error_msg(text);
    call.set_response(std::move(out));
    return grpc::Status::OK;
  });
  H2TestClient client(running.port());
  ASSERT_TRUE(client.connected());
  client.Handshake({.initial_window = 16 * 1024, .consume_step = 1024});
  const int32_t id = client.SubmitCall("/Test/echo", Request(1));
  ASSERT_TRUE(client.ReadUntil([&] { return client.answered(id); }, std::chrono::seconds(120)));
  const StreamSeen& seen = client.stream(id);
  EXPECT_EQ(seen.status(), 0) << seen.message_header();
  const std::vector<std::string> messages = seen.messages();
  ASSERT_EQ(messages.size(), 1u);
  AddUsePersonResp resp;
  ASSERT_TRUE(resp.ParseFromString(messages[0]));
  EXPECT_TRUE(resp.error_msg() == text) << "the answer arrived changed";
}

// ---- Silent callers ----------------------------------------------------------------

// A connection that never finishes its preface, or that opens no call, is
// closed at its limit with a GOAWAY saying which.
TEST(H2Limits, SilentConnectionsAreClosedAtTheirLimit) {
  ConnectionLimits limits;
  limits.handshake = std::chrono::seconds(1);
  limits.idle = std::chrono::seconds(1);
  RunningServer running(Echo, limits);
  struct Case {
    const char* name;
    std::function<void(H2TestClient&)> send;
    const char* debug;
  };
  const Case cases[] = {
      {"nothing", [](H2TestClient&) {}, "no preface"},
      {"half a preface", [](H2TestClient& c) { c.SendRaw(kPreface.substr(0, 10)); }, "no preface"},
      {"the preface, then no call", [](H2TestClient& c) { c.Handshake(); }, "idle"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    H2TestClient client(running.port());
    ASSERT_TRUE(client.connected());
    const auto began = Clock::now();
    c.send(client);
    EXPECT_TRUE(client.ReadUntilClosed());
    // Not before its limit, and not long after.
    EXPECT_GE(Clock::now() - began, std::chrono::milliseconds(950));
    EXPECT_LE(Clock::now() - began, std::chrono::milliseconds(2500));
    ASSERT_TRUE(HasGoaway(client));
    EXPECT_EQ(client.goaways().back().code, NGHTTP2_NO_ERROR);
    EXPECT_EQ(client.goaways().back().debug, c.debug);
  }
}

// A call open longer than the idle limit keeps its connection: idle counts
// only while no call is open.
TEST(H2Limits, ACallOpenLongerThanTheIdleLimitKeepsItsConnection) {
  ConnectionLimits limits;
  limits.idle = std::chrono::seconds(1);
  RunningServer running(
      [](Call& call) {
        task::SleepUntil(Clock::now() + std::chrono::milliseconds(2500));
        return Echo(call);
      },
      limits);
  H2TestClient client(running.port());
  ASSERT_TRUE(client.connected());
  client.Handshake();
  const int32_t id = client.SubmitCall("/Test/echo", Request(3));
  ASSERT_TRUE(client.ReadUntil([&] { return client.answered(id); }));
  ExpectEcho(client.stream(id), 3);
  EXPECT_FALSE(HasGoaway(client));
}

}  // namespace
}  // namespace corvex::framework
