// One caller, however hostile or slow, bounds its own cost and never starves
// the others: seen from the wire, with the server's own count of what its
// connections hold and, in the optimized build, the process's resident
// memory (a sanitizer's allocator keeps freed memory, so there it says
// nothing).
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "framework/server/testing/h2_test_client.h"

namespace corvex::framework {
namespace {

using namespace corvex::framework::testing;  // NOLINT: the test client's vocabulary
using std::chrono::milliseconds;
using std::chrono::seconds;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kRssMeansSomething = false;
#else
constexpr bool kRssMeansSomething = true;
#endif

constexpr uint8_t kPriorityFrame = 0x2;
constexpr int64_t kMiB = 1024 * 1024;

int64_t ResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      int64_t kib = 0;
      status >> kib;
      return kib * 1024;
    }
  }
  return 0;
}

// Resident memory grows by no more than `ceiling` over `rest` while the
// abuse lasts (checked where the allocator lets it be seen).
void ExpectResidentWithin(int64_t rest, int64_t ceiling) {
  if (!kRssMeansSomething) return;
  const int64_t grown = ResidentBytes() - rest;
  EXPECT_LE(grown, ceiling) << "resident memory grew " << grown / kMiB << " MiB";
}

bool Eventually(const std::function<bool()>& done, seconds patience = seconds(10)) {
  const auto until = Clock::now() + patience;
  while (!done()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return true;
}

// An answer of `bytes` bytes to every call.
MethodHandler AnswerOf(size_t bytes) {
  return [bytes](Call& call) {
    auto out = std::make_unique<AddUsePersonResp>();
    out->set_error_msg(std::string(bytes, 'a'));
    call.set_response(std::move(out));
    return grpc::Status::OK;
  };
}

// Another caller, on a fresh connection every 100 ms, for as long as it
// lives: the slowest answer it got, and how many it never got.
class OtherCallers {
 public:
  explicit OtherCallers(int port) : thread_([this, port] { Run(port); }) {}
  ~OtherCallers() { Finish(); }
  void Finish() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  milliseconds slowest() const { return milliseconds(slowest_ms_.load()); }
  int unanswered() const { return unanswered_.load(); }
  int answered() const { return answered_.load(); }

 private:
  void Run(int port) {
    while (!done_) {
      const auto began = Clock::now();
      H2TestClient client(port);
      client.Handshake();
      const int32_t id = client.SubmitCall("/Test/echo", Request(1));
      if (client.ReadUntil([&] { return client.answered(id); }, seconds(5)) &&
          client.stream(id).status() == 0) {
        ++answered_;
      } else {
        ++unanswered_;
      }
      const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - began).count();
      slowest_ms_ = std::max<int64_t>(slowest_ms_.load(), took);
      std::this_thread::sleep_until(began + milliseconds(100));
    }
  }

  std::atomic<bool> done_{false};
  std::atomic<int64_t> slowest_ms_{0};
  std::atomic<int> unanswered_{0};
  std::atomic<int> answered_{0};
  std::thread thread_;
};

// ---- Memory ---------------------------------------------------------------------

// A caller that asks and asks and never reads its socket, with the windows
// wide open or shut: the server stops taking its streams once the answers it
// owes pass their cap, yet still reads it, so that the caller's hang-up is
// noticed and its connection closed.
TEST(H2Abuse, AnswersACallerNeverTakesStayWithinTheirCap) {
  struct Case {
    const char* name;
    uint32_t window;
  };
  const Case cases[] = {{"wide windows", 0x7fffffff}, {"a shut window", 0}};
  ConnectionLimits limits;
  RunningServer running(AnswerOf(64 * 1024), limits);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t rest = ResidentBytes();
    auto client = std::make_unique<H2TestClient>(running.port());
    client->Handshake({.initial_window = c.window});
    client->SendRawStreams(WindowUpdate(0, 0x7fffffff - 65535));
    // 3,000 answers of 64 KiB: 190 MiB if nothing held them back.
    std::string calls;
    for (int i = 0; i < 3000; ++i) calls += CallFrames(2 * i + 1, "/Test/echo", Request(i));
    client->SendRawStreams(calls);
    std::this_thread::sleep_for(seconds(2));
    EXPECT_LE(running.server().held_bytes(),
              static_cast<int64_t>(limits.max_answer_bytes + limits.max_request_bytes));
    ExpectResidentWithin(rest, 80 * kMiB);

    client.reset();  // hangs up without reading a byte
    EXPECT_TRUE(Eventually([&] { return running.server().connections_open() == 0; }))
        << "the connection of a caller that hung up is still open";
    EXPECT_TRUE(Eventually([&] { return running.server().held_bytes() == 0; }));
  }
}

// With its window shut the caller still sees its new streams refused (the
// server reads on), opens its window and gets what it was owed.
TEST(H2Abuse, AShutWindowNeverDeadlocksTheConnection) {
  ConnectionLimits limits;
  limits.max_answer_bytes = 1 * kMiB;
  RunningServer running(AnswerOf(64 * 1024), limits);
  H2TestClient client(running.port());
  client.Handshake({.initial_window = 0});
  client.SendRawStreams(WindowUpdate(0, 0x7fffffff - 65535));
  // One call at a time, until one is refused.
  std::vector<int32_t> taken;
  for (int32_t id = 1; id < 200 && client.resets(NGHTTP2_REFUSED_STREAM) == 0; id += 2) {
    client.SendRawStreams(CallFrames(id, "/Test/echo", Request(id)));
    client.ReadUntil([&] { return client.stream(id).reset.has_value(); }, milliseconds(100));
    if (!client.stream(id).reset.has_value()) taken.push_back(id);
  }
  ASSERT_GT(client.resets(NGHTTP2_REFUSED_STREAM), 0) << "no stream was refused past the cap";
  ASSERT_GT(taken.size(), 10u);
  // A 1 MiB window for every stream: what was owed flows.
  client.SendRaw(Frame(kSettings, 0, 0, std::string("\x00\x04\x00\x10\x00\x00", 6)));
  for (int32_t id : taken) {
    ASSERT_TRUE(client.ReadUntil([&] { return client.answered(id); })) << "stream " << id;
    EXPECT_EQ(client.stream(id).status(), 0);
  }
  EXPECT_FALSE(HasGoaway(client));
}

// Requests that never end hold what they sent only up to the request cap:
// past it new streams are refused and more bytes answered RESOURCE_EXHAUSTED,
// whether they come as messages or as header metadata.
TEST(H2Abuse, RequestsThatNeverEndStayWithinTheirCap) {
  ConnectionLimits limits;
  RunningServer running(corvex::testing::Echo, limits);
  const int64_t rest = ResidentBytes();
  {
    // 32 calls of one 4 MB message each, never ended: 128 MB if all held.
    H2TestClient client(running.port());
    client.Handshake();
    std::vector<int32_t> ids;
    for (int i = 0; i < 32; ++i) ids.push_back(client.SubmitUnendedFiller("/Test/echo", 4000000));
    ASSERT_TRUE(client.ReadUntil(
        [&] {
          return std::count_if(ids.begin(), ids.end(),
                               [&](int32_t id) { return client.answered(id); }) >= 28;
        },
        seconds(60)));
    int refused = 0;
    for (int32_t id : ids) {
      const StreamSeen& seen = client.stream(id);
      if (seen.status() == static_cast<int>(grpc::StatusCode::RESOURCE_EXHAUSTED)) {
        EXPECT_EQ(seen.message_header(),
                  "too many request bytes held on this connection; retry later");
        ++refused;
      } else if (seen.reset == NGHTTP2_REFUSED_STREAM) {
        ++refused;
      }
    }
    EXPECT_GE(refused, 28);
    EXPECT_LE(running.server().held_bytes(), static_cast<int64_t>(limits.max_request_bytes) +
                                                 static_cast<int64_t>(limits.max_message_bytes));
    ExpectResidentWithin(rest, 80 * kMiB);
  }
  {
    // 1,500 calls of 200 metadata entries each, never ended.
    H2TestClient client(running.port());
    client.Handshake();
    Headers metadata;
    for (int i = 0; i < 200; ++i) metadata.emplace_back("x-m-" + std::to_string(i), "v");
    std::string calls;
    for (int i = 0; i < 1500; ++i) {
      Headers headers = RequestHeaders("/Test/echo");
      headers.insert(headers.end(), metadata.begin(), metadata.end());
      calls += Frame(kHeadersFrame, kEndHeaders, 2 * i + 1, HeaderBlock(headers));
    }
    client.SendRawStreams(calls);
    ASSERT_TRUE(client.ReadUntil([&] { return client.answered(2 * 1499 + 1); }, seconds(60)));
    EXPECT_GT(client.resets(NGHTTP2_REFUSED_STREAM), 0);
    EXPECT_LE(running.server().held_bytes(), static_cast<int64_t>(limits.max_request_bytes) +
                                                 static_cast<int64_t>(limits.max_message_bytes));
    ExpectResidentWithin(rest, 80 * kMiB);
  }
}

// ---- Time -----------------------------------------------------------------------

// A request that has not ended by its grpc-timeout is answered then, and one
// with none by the request time limit; each is reset after its answer.
TEST(H2Abuse, RequestsThatNeverEndAreAnsweredAtTheirDeadline) {
  ConnectionLimits limits;
  limits.request_time_limit = seconds(1);
  RunningServer running(corvex::testing::Echo, limits);
  struct Case {
    const char* name;
    Headers metadata;
    std::string data;  // sent after the headers, without END_STREAM
    std::string message;
  };
  const std::string half = Prefixed(Request(1)).substr(0, 3);
  const Case cases[] = {
      {"headers only, grpc-timeout 1S", {{"grpc-timeout", "1S"}}, "", "context deadline exceeded"},
      {"half a message, grpc-timeout 1S",
       {{"grpc-timeout", "1S"}},
       half,
       "context deadline exceeded"},
      {"no grpc-timeout", {}, half, "request not sent in full within 1s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    H2TestClient client(running.port());
    client.Handshake();
    Headers headers = RequestHeaders("/Test/echo");
    headers.insert(headers.end(), c.metadata.begin(), c.metadata.end());
    const auto sent = Clock::now();
    client.SendRawStreams(Frame(kHeadersFrame, kEndHeaders, 1, HeaderBlock(headers)) +
                          (c.data.empty() ? "" : Frame(kData, 0, 1, c.data)));
    ASSERT_TRUE(client.ReadUntil([&] { return client.stream(1).reset.has_value(); }, seconds(5)));
    const auto took = Clock::now() - sent;
    EXPECT_GE(took, milliseconds(900));
    EXPECT_LE(took, milliseconds(2000));
    EXPECT_EQ(client.stream(1).status(), static_cast<int>(grpc::StatusCode::DEADLINE_EXCEEDED));
    EXPECT_EQ(client.stream(1).message_header(), c.message);
    EXPECT_EQ(client.stream(1).reset, NGHTTP2_NO_ERROR);
  }
}

// Answers kept waiting by a shut window close the connection at the stall
// limit, as a socket nobody reads does; the idle limit counts from the end
// of the last call.
TEST(H2Abuse, StalledAndIdleConnectionsAreClosedOnTime) {
  ConnectionLimits limits;
  limits.stalled = seconds(1);
  RunningServer running(AnswerOf(1024), limits);
  {
    SCOPED_TRACE("a shut window");
    H2TestClient client(running.port());
    client.Handshake({.initial_window = 0});
    const auto sent = Clock::now();
    client.SubmitCall("/Test/echo", Request(1));
    EXPECT_TRUE(client.ReadUntilClosed());
    const auto took = Clock::now() - sent;
    ASSERT_TRUE(HasGoaway(client));
    EXPECT_EQ(client.goaways().back().debug, "stalled");
    EXPECT_GE(took, milliseconds(900));
    EXPECT_LE(took, milliseconds(2500));
  }
  {
    SCOPED_TRACE("silent after one call");
    ConnectionLimits idle_limits;
    idle_limits.idle = seconds(2);
    RunningServer idle_running(AnswerOf(1024), idle_limits);
    H2TestClient client(idle_running.port());
    client.Handshake();
    // Most of the idle limit passes before the call: it counts again from
    // the call's end, not from the connection's start.
    std::this_thread::sleep_for(milliseconds(1500));
    const int32_t id = client.SubmitCall("/Test/echo", Request(1));
    ASSERT_TRUE(client.ReadUntil([&] { return client.answered(id); }));
    const auto answered = Clock::now();
    EXPECT_TRUE(client.ReadUntilClosed());
    const auto took = Clock::now() - answered;
    ASSERT_TRUE(HasGoaway(client));
    EXPECT_EQ(client.goaways().back().debug, "idle");
    EXPECT_GE(took, milliseconds(1900));
    EXPECT_LE(took, milliseconds(3500));
  }
}

// ---- Floods and fairness ---------------------------------------------------------

// Frames a peer can repeat for free, past their budget, end the connection
// with ENHANCE_YOUR_CALM; so do resets the peer makes the server send.
TEST(H2Abuse, FramesThatCostNothingToSendHaveABudget) {
  struct Case {
    const char* name;
    std::function<std::string(int)> one;
    int count;
    const char* debug;
  };
  const Case cases[] = {
      {"PRIORITY", [](int) { return Frame(kPriorityFrame, 0, 1, std::string("\0\0\0\0\x10", 5)); },
       3000, "too_many_priority_frames"},
      {"WINDOW_UPDATE", [](int) { return WindowUpdate(0, 1); }, 3000, "too_many_window_updates"},
      {"empty DATA",
       [](int i) {
         return i == 0 ? Frame(kHeadersFrame, kEndHeaders, 1,
                               HeaderBlock(RequestHeaders("/Test/echo")))
                       : Frame(kData, 0, 1, "");
       },
       3000, "too_many_empty_frames"},
      // Each window overflowed makes the server reset that stream.
      {"resets the server is made to send",
       [](int i) {
         return Frame(kHeadersFrame, kEndHeaders, 2 * i + 1,
                      HeaderBlock(RequestHeaders("/Test/echo"))) +
                WindowUpdate(2 * i + 1, 0x7fffffff);
       },
       3000, "too_many_resets"},
  };
  RunningServer running(corvex::testing::Echo);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    H2TestClient client(running.port());
    client.Handshake();
    std::string frames;
    for (int i = 0; i < c.count; ++i) frames += c.one(i);
    client.SendRawStreams(frames);
    EXPECT_TRUE(client.ReadUntilClosed());
    ASSERT_TRUE(HasGoaway(client));
    EXPECT_EQ(client.goaways().back().code, NGHTTP2_ENHANCE_YOUR_CALM);
    EXPECT_EQ(client.goaways().back().debug, c.debug);
  }
}

// A busy client that cancels one call for each it lets finish never meets
// the reset budget: each call answered in full earns a reset back.
TEST(H2Abuse, AClientThatAlsoFinishesItsCallsMayCancelOften) {
  ConnectionLimits limits;
  limits.reset_burst = 20;
  limits.resets_per_second = 1;
  RunningServer running(corvex::testing::Echo, limits);
  H2TestClient client(running.port());
  client.Handshake();
  int32_t next = 1;
  for (int round = 0; round < 200; ++round) {
    const int32_t finished = next;
    client.SendRawStreams(CallFrames(finished, "/Test/echo", Request(round)));
    ASSERT_TRUE(client.ReadUntil([&] { return client.answered(finished); }))
        << "round " << round << ": " << (HasGoaway(client) ? client.goaways().back().debug : "");
    const int32_t cancelled = next + 2;
    client.SendRawStreams(
        Frame(kHeadersFrame, kEndHeaders, cancelled, HeaderBlock(RequestHeaders("/Test/echo"))) +
        RstStream(cancelled, NGHTTP2_CANCEL));
    next += 4;
  }
  const int32_t last = next;
  client.SendRawStreams(CallFrames(last, "/Test/echo", Request(7)));
  ASSERT_TRUE(client.ReadUntil([&] { return client.answered(last); }));
  ExpectEcho(client.stream(last), 7);
  EXPECT_FALSE(HasGoaway(client));
}

// A header block far past the header list limit is reset without its
// values being checked: the block costs little CPU, and the connection
// serves on.
TEST(H2Abuse, AHeaderBlockFarPastTheLimitCostsLittle) {
  RunningServer running(corvex::testing::Echo);
  H2TestClient client(running.port());
  client.Handshake();
  // One table entry of 4,000 bytes, then one-byte references to it: 4 blocks
  // that decode to 2 GB.
  std::string entry = "\x40";
  AppendHpackString(entry, "x-big");
  AppendHpackString(entry, std::string(4000, 'v'));
  std::string frames;
  for (int i = 0; i < 4; ++i) {
    const int32_t id = 2 * i + 1;
    std::string block = HeaderBlock(RequestHeaders("/Test/echo")) + (i == 0 ? entry : "");
    std::string references(16000, '\xbe');  // dynamic table entry 62
    frames += Frame(kHeadersFrame, 0, id, block);
    for (int part = 0; part < 8; ++part) {
      frames += Frame(kContinuation, part == 7 ? kEndHeaders : 0, id, references);
    }
  }
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  client.SendRawStreams(frames);
  ASSERT_TRUE(client.ReadUntil([&] { return client.stream(7).reset.has_value(); }));
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  const double cpu = (after.ru_utime.tv_sec - before.ru_utime.tv_sec) +
                     (after.ru_utime.tv_usec - before.ru_utime.tv_usec) / 1e6;
  EXPECT_LT(cpu, 1.0) << "CPU seconds spent on the blocks";
  client.SendRawStreams(CallFrames(9, "/Test/echo", Request(9)));
  ASSERT_TRUE(client.ReadUntil([&] { return client.answered(9); }));
  ExpectEcho(client.stream(9), 9);
}

// Connections that flood within their budgets (calls as fast as the socket
// takes them) leave the loops free for other callers, and the stop still
// reaches every connection: a health watcher hears NOT_SERVING and GOAWAY,
// and the stop ends.
TEST(H2Abuse, FloodsNeitherStarveOtherCallersNorHoldTheStop) {
  auto running = std::make_unique<RunningServer>(corvex::testing::Echo);
  const int port = running->port();
  std::atomic<bool> stop_flooding{false};
  std::atomic<int64_t> flooded{0};
  std::vector<std::thread> floods;
  for (int f = 0; f < 4; ++f) {
    floods.emplace_back([&, port] {
      H2TestClient client(port);
      client.Handshake();
      int32_t base = 0;
      while (!stop_flooding && !client.closed() && base < 10000000) {
        std::string batch;
        for (int i = 0; i < 200; ++i) {
          batch += CallFrames(base + 2 * i + 1, "/Test/echo", Request(i));
        }
        client.SendRawStreams(batch);
        flooded += static_cast<int64_t>(batch.size());
        client.Drain();
        base += 400;
      }
    });
  }
  std::this_thread::sleep_for(milliseconds(300));
  OtherCallers others(port);
  std::this_thread::sleep_for(seconds(3));
  others.Finish();
  // A starved caller waits as long as the floods go on, which is past the
  // 3 s window: callers answered one after another inside it, each well
  // within it, tell serving from starving on a loaded sanitizer build too
  // (about 1 s there beside other tests, 61 ms in the optimized tree: see
  // docs/operations.md).
  EXPECT_EQ(others.unanswered(), 0);
  EXPECT_GE(others.answered(), 2);
  EXPECT_LT(others.slowest(), milliseconds(2500));
  std::cout << "other callers: " << others.answered() << " answered, slowest "
            << others.slowest().count() << " ms, while " << flooded.load() / kMiB
            << " MiB of calls flooded in\n";

  // A health watcher, then the stop, with the floods still on.
  H2TestClient watcher(port);
  watcher.Handshake();
  const int32_t watch = watcher.SubmitCall("/grpc.health.v1.Health/Watch", "");
  ASSERT_TRUE(watcher.ReadUntil([&] { return !watcher.stream(watch).data.empty(); }));
  const auto began = Clock::now();
  running->server().Shutdown();
  ASSERT_TRUE(watcher.ReadUntil([&] { return watcher.answered(watch); }));
  EXPECT_EQ(watcher.stream(watch).status(), static_cast<int>(grpc::StatusCode::UNAVAILABLE));
  EXPECT_EQ(watcher.stream(watch).messages().size(), 2u) << "SERVING, then NOT_SERVING";
  EXPECT_TRUE(watcher.ReadUntil([&] { return HasGoaway(watcher); }));
  EXPECT_EQ(running->Stop(), 0);
  EXPECT_LT(Clock::now() - began, milliseconds(5500)) << "the stop ran into the forced end";
  stop_flooding = true;
  for (std::thread& flood : floods) flood.join();
}

// ---- Connections -----------------------------------------------------------------

// Past the server's limit a connection is closed at once; the ones served
// are untouched, and once one ends a new one is served again.
TEST(H2Abuse, ConnectionsPastTheLimitAreClosedAtOnce) {
  ConnectionLimits limits;
  limits.max_connections = 3;
  RunningServer running(corvex::testing::Echo, limits);
  std::vector<std::unique_ptr<H2TestClient>> served;
  for (int i = 0; i < 3; ++i) {
    served.push_back(std::make_unique<H2TestClient>(running.port()));
    served.back()->Handshake();
  }
  ASSERT_TRUE(Eventually([&] { return running.server().connections_open() == 3; }));
  H2TestClient refused(running.port());
  refused.Handshake();
  EXPECT_TRUE(refused.ReadUntilClosed());
  EXPECT_TRUE(refused.frames().empty()) << "a refused connection hears nothing";

  const int32_t id = served[0]->SubmitCall("/Test/echo", Request(3));
  ASSERT_TRUE(served[0]->ReadUntil([&] { return served[0]->answered(id); }));
  ExpectEcho(served[0]->stream(id), 3);
  served.pop_back();
  ASSERT_TRUE(Eventually([&] { return running.server().connections_open() == 2; }));
  H2TestClient next(running.port());
  next.Handshake();
  const int32_t again = next.SubmitCall("/Test/echo", Request(4));
  ASSERT_TRUE(next.ReadUntil([&] { return next.answered(again); }));
  ExpectEcho(next.stream(again), 4);
}

}  // namespace
}  // namespace corvex::framework
