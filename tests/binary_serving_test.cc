// The corvex binary serving: start line, health, the four methods on the
// wire, the errors callers can get from the server itself, a port already in
// use, and the stop on SIGTERM.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "framework/server/testing/raw_client.h"
#include "rpc/pb/corvex.pb.h"
#include "tests/support/child_process.h"
#include "tests/support/scratch.h"

namespace corvex {
namespace {

using corvex::testing::ChildProcess;
using corvex::testing::RawClient;
using corvex::testing::RawReply;
using corvex::testing::TempDir;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

// Starts the corvex binary as a child process and checks it from outside: by gRPC calls through
// RawClient, by its exit status and by what it printed. Most tests build a Service, which writes a
// configuration to its own folder, starts the process on a free port and hands out the address for
// clients. The taken-port and hanging-store tests start a ChildProcess directly, since they need a
// prepared address or store setting. The signal tests first establish what state the process is
// in, then signal it, then wait for its end before they read its output.
const std::string kDated = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

// One corvex process serving a fresh configuration on a free port.
class Service {
 public:
  explicit Service(const std::string& mode = "dev", const std::string& extra = "")
      : port_(corvex::testing::FreePort()), listen_on_("127.0.0.1:" + std::to_string(port_)) {
    const std::string path =
        dir_.WriteFile("corvex.yaml", corvex::testing::ServiceConfig(listen_on_, mode, extra));
    child_ = std::make_unique<ChildProcess>(std::vector<std::string>{CORVEX_BINARY, "-f", path},
                                            dir_.path());
  }

  ChildProcess& child() { return *child_; }
  const std::string& listen_on() const { return listen_on_; }
  int port() const { return port_; }

 private:
  // The order of these members matters. port_ must be initialized before listen_on_, which is
  // built from it, and child_ comes last so that its handle is destroyed before the folder holding
  // the configuration.
  TempDir dir_;
  int port_;
  std::string listen_on_;
  std::unique_ptr<ChildProcess> child_;
};

// RawClient sends and returns plain message bytes, so typed requests are serialized before they go
// into the case tables.
std::string Bytes(const google::protobuf::Message& message) { return message.SerializeAsString(); }

// A plain loopback listener that never answers: it holds a port, and the
// connections it gets wait in its backlog. -1 on failure.
int SilentListener(int* port) {
  // Close-on-exec keeps the listening socket out of the corvex process started later. An inherited
  // copy would keep the port taken even after the test closed its own descriptor.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed port asks the kernel to choose a free one at bind, and getsockname below reads back
  // which one it chose.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The steps run left to right and stop at the first failure, so bind never sees a bad descriptor
  // and the port is read only from a bound, listening socket.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 8) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // On failure *port keeps its old value, and a descriptor that was opened is not leaked.
    if (fd >= 0) ::close(fd);
    return -1;
  }
  *port = ntohs(address.sin_port);
  // The caller owns the descriptor, and the port stays held until it is closed.
  return fd;
}

TEST(Serving, PrintsTheStartLineAndReportsHealthServing) {
  Service service;
  EXPECT_EQ(service.child().WaitForStdoutLine("Starting"),
            "Starting rpc server at " + service.listen_on() + "...");
  RawClient client(service.listen_on());
  // Status 1 is SERVING in the gRPC health protocol. The empty name asks about the server as a
  // whole, "Corvex" about the one service.
  EXPECT_EQ(client.HealthStatus(""), 1);
  EXPECT_EQ(client.HealthStatus("Corvex"), 1);
}

TEST(Serving, EveryMethodAnswersOkWithItsEmptyResponse) {
  Service service;
  RawClient client(service.listen_on());
  BuyProductListReq buy;
  buy.set_entid(1);
  UsePersonListReq use;
  use.set_wait_empower_id(2);
  AddUsePersonReq add;
  add.set_wait_empower_id(3);
  add.set_ent_user_id(4);
  add.set_entid(5);
  DelUsePersonReq del;
  del.set_quorvane_power_id(6);
  const struct {
    const char* path;
    std::string request;
    // The expected bytes are compared exactly. 0x1a is 26 = 3 * 8 + 2, so field 3,
    // length-delimited, and the 0x00 after it is a length of zero: a message that is present but
    // empty. The explicit size of 2 is needed because a string built from a bare literal would
    // stop at the zero byte.
    std::string response;
  } cases[] = {
      {"/Corvex/buyProductList", Bytes(buy), ""},
      {"/Corvex/usePersonList", Bytes(use), ""},
      // The result is always present, even with status 0.
      {"/Corvex/addUsePerson", Bytes(add), std::string("\x1a\x00", 2)},
      {"/Corvex/delUsePerson", Bytes(del), std::string("\x1a\x00", 2)},
      // An empty request is every field zero.
      {"/Corvex/buyProductList", "", ""},
  };
  for (const auto& c : cases) {
    const RawReply reply = client.Call(c.path, c.request);
    EXPECT_EQ(reply.code, grpc::StatusCode::OK) << c.path << ": " << reply.message;
    EXPECT_EQ(reply.bytes, c.response) << c.path;
  }
}

TEST(Serving, ServerErrorsCarryTheirExactTexts) {
  Service service;
  RawClient client(service.listen_on());
  const struct {
    const char* path;
    // Both malformed requests are truncated. 0x08 opens field 1 as a varint, and 0x80 says another
    // byte follows, but none does. 0x0a opens field 1 as length-delimited, and 0x09 promises nine
    // bytes that never come.
    std::string request;
    grpc::StatusCode code;
    const char* message;
  } cases[] = {
      {"/Corvex/addUsePerson", std::string("\x08\x80", 2), grpc::StatusCode::INTERNAL,
       "grpc: error unmarshalling request: proto: cannot parse invalid wire-format data"},
      {"/Corvex/delUsePerson", std::string("\x0a\x09", 2), grpc::StatusCode::INTERNAL,
       "grpc: error unmarshalling request: proto: cannot parse invalid wire-format data"},
      // Only the lower-case method names route.
      {"/Corvex/BuyProductList", "", grpc::StatusCode::UNIMPLEMENTED,
       "unknown method BuyProductList for service Corvex"},
      {"/Corvex/getUser", "", grpc::StatusCode::UNIMPLEMENTED,
       "unknown method getUser for service Corvex"},
      {"/corvex/buyProductList", "", grpc::StatusCode::UNIMPLEMENTED, "unknown service corvex"},
      {"/pb.Corvex/buyProductList", "", grpc::StatusCode::UNIMPLEMENTED,
       "unknown service pb.Corvex"},
  };
  for (const auto& c : cases) {
    const RawReply reply = client.Call(c.path, c.request);
    EXPECT_EQ(reply.code, c.code) << c.path;
    EXPECT_EQ(reply.message, c.message) << c.path;
  }
}

TEST(Serving, HealthServiceIsAbsentWhenSwitchedOff) {
  Service service("dev", "Health: false\n");
  // With the service left unregistered, the error names an unknown service, not an unknown method
  // of a known one.
  const RawReply reply = RawClient(service.listen_on()).Call("/grpc.health.v1.Health/Check", "");
  EXPECT_EQ(reply.code, grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(reply.message, "unknown service grpc.health.v1.Health");
}

// ServerReflectionRequest { list_services = 7 } and the response's
// ListServiceResponse carry the service names as plain text.
TEST(Serving, ReflectionListsCorvexInDevelopmentModesOnly) {
  // 0x3a is 58 = 7 * 8 + 2, field 7 length-delimited, followed by a length of zero. The field is
  // thus present with an empty string, which is what selects this kind of request.
  const std::string list_services("\x3a\x00", 2);
  const std::string path = "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo";
  for (const std::string mode : {"dev", "test"}) {
    Service service(mode);
    std::vector<std::string> answers;
    const RawReply reply = RawClient(service.listen_on()).Stream(path, {list_services}, &answers);
    EXPECT_EQ(reply.code, grpc::StatusCode::OK) << mode << ": " << reply.message;
    // Must be an assertion that ends the test, since answers[0] is read next.
    ASSERT_EQ(answers.size(), 1u) << mode;
    EXPECT_THAT(answers[0], HasSubstr("Corvex")) << mode;
  }
  for (const std::string mode : {"rt", "pre", "pro"}) {
    Service service(mode);
    std::vector<std::string> answers;
    const RawReply reply = RawClient(service.listen_on()).Stream(path, {list_services}, &answers);
    EXPECT_EQ(reply.code, grpc::StatusCode::UNIMPLEMENTED) << mode;
    EXPECT_EQ(reply.message, "unknown service grpc.reflection.v1alpha.ServerReflection") << mode;
  }
}

TEST(Serving, PortInUseEndsWithStatus2AfterTheStartLine) {
  // A plain listener holds the port; the service must not share it.
  int port = 0;
  const int holder = SilentListener(&port);
  ASSERT_GE(holder, 0);
  const std::string listen_on = "127.0.0.1:" + std::to_string(port);

  TempDir dir;
  const std::string path = dir.WriteFile("corvex.yaml", corvex::testing::ServiceConfig(listen_on));
  ChildProcess child({CORVEX_BINARY, "-f", path}, dir.path());
  // The holder is closed only after the process has ended. Closing it earlier could let the bind
  // succeed, and the process would then serve on instead of ending.
  EXPECT_EQ(child.Wait(), 2);
  ::close(holder);
  EXPECT_THAT(child.out(), HasSubstr("Starting rpc server at " + listen_on + "...\n"));
  // The leading group ties the date to the start of a line, wherever that line stands in the error
  // output.
  EXPECT_THAT(child.err(), ContainsRegex("(^|\n)" + kDated + "listen tcp " + listen_on +
                                         ": bind: address already in use\n"));
}

TEST(Serving, SigtermStopsGracefullyWithStatus0) {
  Service service;
  RawClient client(service.listen_on());
  // An answered health check proves the server is up, so the signal meets a serving process and
  // not one still starting.
  ASSERT_EQ(client.HealthStatus(""), 1);
  service.child().Signal(SIGTERM);
  EXPECT_EQ(service.child().Wait(), 0);
  // Both streams are joined, so the check does not depend on which one the log goes to.
  EXPECT_THAT(service.child().out() + service.child().err(),
              HasSubstr("Got signal SIGTERM, shutting down..."));
  EXPECT_THAT(service.child().out() + service.child().err(), Not(HasSubstr("Still alive")));
}

// MySQL takes the connection and never answers: the start-up hangs in its
// first ping. The signal is still logged, and the forced end comes 5.5 s
// later, as it would for a stop that hangs.
TEST(Serving, SigtermWhileAStoreHangsAtStartUpIsHonoured) {
  int mysql_port = 0;
  const int silent = SilentListener(&mysql_port);
  ASSERT_GE(silent, 0);
  std::string config =
      corvex::testing::ServiceConfig("127.0.0.1:" + std::to_string(corvex::testing::FreePort()));
  const std::string unreachable = "Address: 127.0.0.1:1\n";
  // Points the configuration's placeholder store address at the silent listener. The text must
  // occur in what ServiceConfig returns: otherwise find gives npos and replace throws.
  config.replace(config.find(unreachable), unreachable.size(),
                 "Address: 127.0.0.1:" + std::to_string(mysql_port) + "\n");

  TempDir dir;
  ChildProcess child({CORVEX_BINARY, "-f", dir.WriteFile("corvex.yaml", config)}, dir.path());
  // The first connection of the pool is the start-up's; it gets no greeting.
  pollfd incoming{silent, POLLIN, 0};
  // Waits up to 30 s for a connection to arrive, which shows that start-up has reached the store
  // before the signal is sent.
  ASSERT_EQ(::poll(&incoming, 1, 30000), 1) << child.err();
  // The accepted connection stays open until the process has ended. Closing it sooner would make
  // the ping fail and end the hang this test depends on.
  const int held = ::accept(silent, nullptr, nullptr);
  ASSERT_GE(held, 0);
  child.Signal(SIGTERM);
  // 128 plus the signal number, here 128 + 15 = 143, stands for a death by signal, unlike the
  // status 0 of a graceful stop.
  EXPECT_EQ(child.Wait(), 128 + SIGTERM);
  ::close(held);
  ::close(silent);
  const std::string output = child.out() + child.err();
  EXPECT_THAT(output, HasSubstr("Got signal SIGTERM, shutting down..."));
  EXPECT_THAT(output, HasSubstr("Still alive after 5.5s, going to force kill the process..."));
  EXPECT_THAT(output, Not(HasSubstr("Starting rpc server")));
}

TEST(Serving, SigintEndsTheProcessAtOnce) {
  Service service;
  ASSERT_EQ(RawClient(service.listen_on()).HealthStatus(""), 1);
  service.child().Signal(SIGINT);
  // SIGINT gives 128 + 2 = 130, and the missing log line below shows that the graceful stop never
  // began.
  EXPECT_EQ(service.child().Wait(), 128 + SIGINT);
  EXPECT_THAT(service.child().out() + service.child().err(), Not(HasSubstr("Got signal")));
}

}  // namespace
}  // namespace corvex
