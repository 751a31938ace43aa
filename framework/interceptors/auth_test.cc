// Authentication against real Redis servers: the shared test store for the
// single-node form, and servers of the test's own for TLS and for a cluster.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "framework/interceptors/interceptors.h"
#include "framework/interceptors/test_calls.h"

extern char** environ;

namespace corvex::framework::interceptors {
namespace {

using namespace std::chrono_literals;
using testing::MakeCall;

constexpr char kKey[] = "interceptors_test:apps";
constexpr char kPassword[] = "pw-interceptors-7f3a";

// --- Processes and commands -------------------------------------------------

std::string Shell(const std::string& command) {
  std::unique_ptr<FILE, decltype(&pclose)> pipe(popen((command + " 2>&1").c_str(), "r"), &pclose);
  if (!pipe) return {};
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, pipe.get())) out.append(buf, n);
  return out;
}

// A child process, ended with SIGTERM when this goes away.
class Process {
 public:
  explicit Process(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Process() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

bool PortFree(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const bool free = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return free;
}

// A loopback port nothing listens on; with a cluster bus, port + 10000 too.
int FreePort(bool with_bus = false) {
  static int next = 20000 + static_cast<int>(getpid() % 20000);
  for (;; next = next >= 40000 ? 20000 : next + 1) {
    if (PortFree(next) && (!with_bus || PortFree(next + 10000))) return next++;
  }
}

// Polls until the server answers PING: readiness, not timing.
bool AwaitPong(const std::string& cli) {
  for (int i = 0; i < 500; ++i) {
    if (Shell(cli + " ping").find("PONG") != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// --- Calls --------------------------------------------------------------------

struct Outcome {
  grpc::StatusCode code;
  std::string message;
  bool ran;
};

// Runs one call with the given credentials through an auth-only chain.
class AuthChain {
 public:
  explicit AuthChain(AuthOptions options) : chain_({NewAuthInterceptor(std::move(options))}) {}

  Outcome Call(Call::Metadata metadata) {
    bool ran = false;
    const MethodHandler handler = [&](framework::Call&) {
      ran = true;
      return grpc::Status::OK;
    };
    const grpc::Status status = chain_.Run(MakeCall(
        handler, "/Corvex/BuyProductList", Call::Clock::time_point::max(), std::move(metadata)));
    return Outcome{status.error_code(), status.error_message(), ran};
  }
  Outcome Call(const std::string& app, const std::string& token) {
    return Call({{"app", app}, {"token", token}});
  }

 private:
  Chain chain_;
};

void ExpectAccepted(const Outcome& outcome, const std::string& what) {
  EXPECT_EQ(outcome.code, grpc::StatusCode::OK) << what << ": " << outcome.message;
  EXPECT_TRUE(outcome.ran) << what;
}

void ExpectRefused(const Outcome& outcome, grpc::StatusCode code, const std::string& message,
                   const std::string& what) {
  EXPECT_EQ(outcome.code, code) << what;
  EXPECT_EQ(outcome.message, message) << what;
  EXPECT_FALSE(outcome.ran) << what;
}

// --- The shared single-node store ------------------------------------------

class NodeAuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* address = std::getenv("CORVEX_TEST_REDIS_ADDR");
    if (address == nullptr || *address == '\0') GTEST_SKIP() << "CORVEX_TEST_REDIS_ADDR not set";
    address_ = address;
    const std::string host = address_.substr(0, address_.rfind(':'));
    const int port = std::stoi(address_.substr(address_.rfind(':') + 1));
    redis_.reset(redisConnect(host.c_str(), port));
    ASSERT_TRUE(redis_ && redis_->err == 0) << "cannot reach " << address_;
    // Fields named after the test, so tests running side by side do not meet.
    app_ = std::string("app-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  void TearDown() override {
    if (redis_) Command({"HDEL", kKey, app_});
  }

  void Command(const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    std::vector<size_t> lengths;
    for (const auto& arg : args) {
      argv.push_back(arg.data());
      lengths.push_back(arg.size());
    }
    auto* reply = static_cast<redisReply*>(
        redisCommandArgv(redis_.get(), static_cast<int>(argv.size()), argv.data(), lengths.data()));
    ASSERT_NE(reply, nullptr);
    EXPECT_NE(reply->type, REDIS_REPLY_ERROR) << reply->str;
    freeReplyObject(reply);
  }

  AuthOptions Options() {
    AuthOptions options;
    options.host = address_;
    options.type = "node";
    options.key = kKey;
    options.strict_control = true;
    options.now = [this] { return now_; };
    return options;
  }

  struct RedisFree {
    void operator()(redisContext* c) const { redisFree(c); }
  };
  std::unique_ptr<redisContext, RedisFree> redis_;
  std::string address_;
  std::string app_;
  SteadyClock::time_point now_{};
};

TEST_F(NodeAuthTest, ChecksTheCallersCredentials) {
  Command({"HSET", kKey, app_, "t0k3n-right"});
  AuthChain auth(Options());
  struct Case {
    const char* name;
    Call::Metadata metadata;
    grpc::StatusCode code;
    const char* message;
  };
  const Case cases[] = {
      {"no metadata", {}, grpc::StatusCode::UNAUTHENTICATED, "app/token required"},
      {"app only", {{"app", app_}}, grpc::StatusCode::UNAUTHENTICATED, "app/token required"},
      {"token only",
       {{"token", "t0k3n-right"}},
       grpc::StatusCode::UNAUTHENTICATED,
       "app/token required"},
      {"wrong token",
       {{"app", app_}, {"token", "t0k3n-wrong"}},
       grpc::StatusCode::UNAUTHENTICATED,
       "access denied"},
      {"token's prefix",
       {{"app", app_}, {"token", "t0k3n"}},
       grpc::StatusCode::UNAUTHENTICATED,
       "access denied"},
      {"unknown app",
       {{"app", app_ + "-unknown"}, {"token", "t0k3n-right"}},
       grpc::StatusCode::UNAUTHENTICATED,
       "access denied"},
  };
  for (const Case& c : cases) ExpectRefused(auth.Call(c.metadata), c.code, c.message, c.name);
  ExpectAccepted(auth.Call(app_, "t0k3n-right"), "right token");
}

TEST_F(NodeAuthTest, CachesLookedUpTokensForFiveMinutes) {
  Command({"HSET", kKey, app_, "t0k3n-old"});
  AuthChain auth(Options());
  ExpectAccepted(auth.Call(app_, "t0k3n-old"), "first lookup");

  Command({"HSET", kKey, app_, "t0k3n-new"});
  now_ += 5min - 1s;
  ExpectAccepted(auth.Call(app_, "t0k3n-old"), "changed in the store, still cached");
  ExpectRefused(auth.Call(app_, "t0k3n-new"), grpc::StatusCode::UNAUTHENTICATED, "access denied",
                "new token before the cache expires");

  now_ += 1s;
  ExpectRefused(auth.Call(app_, "t0k3n-old"), grpc::StatusCode::UNAUTHENTICATED, "access denied",
                "old token after the cache expired");
  ExpectAccepted(auth.Call(app_, "t0k3n-new"), "new token after the cache expired");
}

TEST_F(NodeAuthTest, AnAppAddedToTheStoreIsAcceptedAtOnce) {
  AuthChain auth(Options());
  ExpectRefused(auth.Call(app_, "t0k3n"), grpc::StatusCode::UNAUTHENTICATED, "access denied",
                "not in the store yet");
  Command({"HSET", kKey, app_, "t0k3n"});
  ExpectAccepted(auth.Call(app_, "t0k3n"), "absence is not cached");
}

TEST(AuthOptionsTest, StartUpChecksNameTheFirstMissingSetting) {
  struct Case {
    const char* host;
    const char* type;
    const char* key;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"", "", "", "empty redis host"},
      {"", "node", "apps", "empty redis host"},
      {"127.0.0.1:6379", "", "", "empty redis type"},
      {"127.0.0.1:6379", "cluster", "", "empty redis key"},
      {"127.0.0.1:6379", "node", "apps", std::nullopt},
  };
  for (const Case& c : cases) {
    AuthOptions options;
    options.host = c.host;
    options.type = c.type;
    options.key = c.key;
    EXPECT_EQ(CheckAuthOptions(options), c.error) << c.host << "|" << c.type << "|" << c.key;
  }
}

// --- A store that is down -------------------------------------------------------

TEST(AuthStoreDownTest, StrictControlDecidesWhetherTheCallPasses) {
  const std::string address = "127.0.0.1:" + std::to_string(FreePort());
  for (const bool strict : {true, false}) {
    AuthOptions options;
    options.host = address;
    options.type = "node";
    options.pass = kPassword;
    options.key = kKey;
    options.strict_control = strict;
    AuthChain auth(options);
    ::testing::internal::CaptureStderr();
    const Outcome outcome = auth.Call("billing", "t0k3n-secret");
    const std::string logged = ::testing::internal::GetCapturedStderr();
    if (strict) {
      ExpectRefused(outcome, grpc::StatusCode::INTERNAL, "auth lookup failed", "strict");
    } else {
      ExpectAccepted(outcome, "not strict");
    }
    EXPECT_NE(logged.find("auth lookup failed"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("t0k3n-secret"), std::string::npos) << logged;
    EXPECT_EQ(logged.find(kPassword), std::string::npos) << logged;
  }
}

// --- TLS with a password ----------------------------------------------------------

class TlsAuthTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::filesystem::temp_directory_path() /
           ("corvex-interceptors-tls-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    const std::string cert = (dir_ / "cert.pem").string();
    const std::string key = (dir_ / "key.pem").string();
    Shell(
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost"
        " -addext subjectAltName=IP:127.0.0.1,DNS:localhost -keyout " +
        key + " -out " + cert);
    port_ = FreePort();
    server_ = new Process({"redis-server",
                           "--port",
                           "0",
                           "--tls-port",
                           std::to_string(port_),
                           "--tls-cert-file",
                           cert,
                           "--tls-key-file",
                           key,
                           "--tls-ca-cert-file",
                           cert,
                           "--tls-auth-clients",
                           "no",
                           "--requirepass",
                           kPassword,
                           "--save",
                           "",
                           "--appendonly",
                           "no",
                           "--dir",
                           dir_.string(),
                           "--logfile",
                           (dir_ / "redis.log").string()});
    cli_ = "redis-cli --tls --insecure --no-auth-warning -a " + std::string(kPassword) + " -p " +
           std::to_string(port_);
    ready_ = server_->started() && AwaitPong(cli_);
    if (ready_) Shell(cli_ + " HSET " + kKey + " billing t0k3n");
  }

  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    std::filesystem::remove_all(dir_);
  }

  void SetUp() override { ASSERT_TRUE(ready_) << "the TLS redis-server did not start"; }

  static AuthOptions Options() {
    AuthOptions options;
    options.host = "127.0.0.1:" + std::to_string(port_);
    options.type = "node";
    options.pass = kPassword;
    options.tls = true;
    options.key = kKey;
    options.strict_control = true;
    return options;
  }

  static inline std::filesystem::path dir_;
  static inline int port_ = 0;
  static inline Process* server_ = nullptr;
  static inline std::string cli_;
  static inline bool ready_ = false;
};

TEST_F(TlsAuthTest, LooksUpOverTlsWithThePassword) {
  AuthChain auth(Options());
  ExpectAccepted(auth.Call("billing", "t0k3n"), "right token");
  ExpectRefused(auth.Call("billing", "t0k3n-wrong"), grpc::StatusCode::UNAUTHENTICATED,
                "access denied", "wrong token");
}

TEST_F(TlsAuthTest, AWrongPasswordIsALookupFailure) {
  AuthOptions options = Options();
  options.pass = "pw-wrong-91c2";
  AuthChain auth(options);
  ::testing::internal::CaptureStderr();
  const Outcome outcome = auth.Call("billing", "t0k3n");
  const std::string logged = ::testing::internal::GetCapturedStderr();
  ExpectRefused(outcome, grpc::StatusCode::INTERNAL, "auth lookup failed", "wrong password");
  EXPECT_EQ(logged.find("pw-wrong-91c2"), std::string::npos) << logged;
}

TEST_F(TlsAuthTest, VerificationTrustsOnlyKnownCertificates) {
  AuthOptions options = Options();
  options.tls_verify = true;
  ::testing::internal::CaptureStderr();
  ExpectRefused(AuthChain(options).Call("billing", "t0k3n"), grpc::StatusCode::INTERNAL,
                "auth lookup failed", "self-signed certificate, not trusted");
  ::testing::internal::GetCapturedStderr();

  // OpenSSL's default trust store follows SSL_CERT_FILE.
  setenv("SSL_CERT_FILE", (dir_ / "cert.pem").c_str(), 1);
  ExpectAccepted(AuthChain(options).Call("billing", "t0k3n"), "trusted certificate");
  unsetenv("SSL_CERT_FILE");
}

// --- A three-node cluster -------------------------------------------------------------

struct ClusterNode {
  std::string id;
  int port = 0;
  std::vector<std::pair<int, int>> slots;
  std::string address() const { return "127.0.0.1:" + std::to_string(port); }
  std::string cli() const { return "redis-cli -p " + std::to_string(port); }
  bool Owns(int slot) const {
    for (const auto& [first, last] : slots) {
      if (first <= slot && slot <= last) return true;
    }
    return false;
  }
};

class ClusterAuthTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::filesystem::temp_directory_path() /
           ("corvex-interceptors-cluster-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    std::string create = "redis-cli --cluster create --cluster-yes";
    std::vector<int> ports;
    for (int i = 0; i < 3; ++i) {
      const int port = FreePort(/*with_bus=*/true);
      ports.push_back(port);
      const std::string name = std::to_string(port);
      servers_.push_back(new Process(
          {"redis-server", "--port", name, "--bind", "127.0.0.1", "--cluster-enabled", "yes",
           "--cluster-config-file", "nodes-" + name + ".conf", "--save", "", "--appendonly", "no",
           "--dir", dir_.string(), "--logfile", (dir_ / ("redis-" + name + ".log")).string()}));
      if (!AwaitPong("redis-cli -p " + name)) return;
      create += " 127.0.0.1:" + name;
    }
    Shell(create);
    for (int port : ports) {
      bool ok = false;
      for (int i = 0; i < 500 && !ok; ++i) {
        ok = Shell("redis-cli -p " + std::to_string(port) + " cluster info")
                 .find("cluster_state:ok") != std::string::npos;
        if (!ok) std::this_thread::sleep_for(20ms);
      }
      if (!ok) return;
    }
    nodes_ = ReadNodes(ports[0]);
    ready_ = nodes_.size() == 3;
  }

  static void TearDownTestSuite() {
    for (Process* server : servers_) delete server;
    servers_.clear();
    std::filesystem::remove_all(dir_);
  }

  void SetUp() override { ASSERT_TRUE(ready_) << "the redis cluster did not form"; }

  // "id host:port@bus flags master - ping pong epoch connected 0-5460 ..."
  static std::vector<ClusterNode> ReadNodes(int port) {
    std::vector<ClusterNode> nodes;
    std::istringstream lines(Shell("redis-cli -p " + std::to_string(port) + " cluster nodes"));
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      std::vector<std::string> f;
      for (std::string field; fields >> field;) f.push_back(field);
      if (f.size() < 9) continue;
      ClusterNode node;
      node.id = f[0];
      node.port = std::stoi(f[1].substr(f[1].find(':') + 1));
      for (size_t i = 8; i < f.size(); ++i) {
        const auto dash = f[i].find('-');
        const int first = std::stoi(f[i].substr(0, dash));
        const int last = dash == std::string::npos ? first : std::stoi(f[i].substr(dash + 1));
        node.slots.emplace_back(first, last);
      }
      nodes.push_back(node);
    }
    return nodes;
  }

  static int SlotOf(const std::string& key) {
    return std::stoi(Shell(nodes_[0].cli() + " cluster keyslot " + key));
  }
  static const ClusterNode& Owner(int slot) {
    for (const auto& node : nodes_) {
      if (node.Owns(slot)) return node;
    }
    return nodes_[0];
  }
  static const ClusterNode& NotOwner(int slot) {
    for (const auto& node : nodes_) {
      if (!node.Owns(slot)) return node;
    }
    return nodes_[0];
  }

  static AuthOptions Options(std::string host, std::string key) {
    AuthOptions options;
    options.host = std::move(host);
    options.type = "cluster";
    options.key = std::move(key);
    options.strict_control = true;
    return options;
  }

  static inline std::filesystem::path dir_;
  static inline std::vector<Process*> servers_;
  static inline std::vector<ClusterNode> nodes_;
  static inline bool ready_ = false;
};

TEST_F(ClusterAuthTest, FollowsMovedToTheSlotOwner) {
  const ClusterNode& seed = NotOwner(SlotOf(kKey));
  Shell(seed.cli() + " -c HSET " + kKey + " billing t0k3n");
  AuthChain auth(Options(seed.address(), kKey));
  ExpectAccepted(auth.Call("billing", "t0k3n"), "found on the owner");
  ExpectRefused(auth.Call("ledger", "t0k3n"), grpc::StatusCode::UNAUTHENTICATED, "access denied",
                "missing on the owner");
}

TEST_F(ClusterAuthTest, FollowsAskWithAskingWhileTheSlotMigrates) {
  // The hash is missing on the slot's owner, which is handing the slot over,
  // and present on the node taking it: the owner answers ASK, and the taker
  // serves the key only to a client that sent ASKING first.
  const std::string key = std::string(kKey) + ":migrating";
  const int slot = SlotOf(key);
  const ClusterNode& owner = Owner(slot);
  const ClusterNode& taker = NotOwner(slot);
  const std::string s = std::to_string(slot);
  Shell(taker.cli() + " cluster setslot " + s + " importing " + owner.id);
  Shell(owner.cli() + " cluster setslot " + s + " migrating " + taker.id);
  Shell("printf 'ASKING\\nHSET " + key + " billing t0k3n\\n' | " + taker.cli());

  AuthChain auth(Options(owner.address(), key));
  ExpectAccepted(auth.Call("billing", "t0k3n"), "found on the importing node");
}

TEST_F(ClusterAuthTest, TriesTheNextSeedWhenOneIsDown) {
  const ClusterNode& owner = Owner(SlotOf(kKey));
  Shell(owner.cli() + " HSET " + kKey + " billing t0k3n");
  const std::string dead = "127.0.0.1:" + std::to_string(FreePort());
  AuthChain auth(Options(dead + "," + owner.address(), kKey));
  ExpectAccepted(auth.Call("billing", "t0k3n"), "second seed");
}

}  // namespace
}  // namespace corvex::framework::interceptors
