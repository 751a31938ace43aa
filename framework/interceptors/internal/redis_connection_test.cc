// Connections to the authentication store: lookups off the loop, TCP_NODELAY,
// certificate checks against the name as configured, and OpenSSL's
// per-thread error queue shared by the tasks of a loop. Starts a TLS
// redis-server of its own; the plain cases use CORVEX_TEST_REDIS_ADDR.
#include "framework/interceptors/internal/redis_connection.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "framework/interceptors/testing/redis.h"
#include "lib/common/testing/stores_required.h"
#include "lib/task/group.h"
#include "lib/task/task.h"
#include "lib/task/testing/slow_lookup.h"
#include "lib/task/wait.h"

namespace corvex::framework::interceptors::internal {
namespace {

using namespace std::chrono_literals;
using task::testing::kSlowHost;

int NoDelay(int fd) {
  int on = -1;
  socklen_t length = sizeof on;
  EXPECT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &length), 0);
  return on;
}

// PING over the connection; the reply's text, or the error.
std::string Ping(RedisConnection& connection) {
  std::vector<Reply> replies;
  std::string error;
  if (!connection.Exchange("*1\r\n$4\r\nPING\r\n", 1, RedisConnection::Clock::now() + 5s, &replies,
                           &error)) {
    return error;
  }
  return std::string(replies[0]->str, replies[0]->len);
}

class RedisConnectionTest : public ::testing::Test {
 protected:
  // A TLS server whose certificate names kSlowHost only: no IP address, so
  // a check against the numeric address it was reached by would fail.
  static void SetUpTestSuite() {
    dir_ = std::filesystem::temp_directory_path() /
           ("corvex-redis-connection-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    cert_ = (dir_ / "cert.pem").string();
    const std::string key = (dir_ / "key.pem").string();
    testing::Shell(
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=" + std::string(kSlowHost) +
        " -addext subjectAltName=DNS:" + kSlowHost + " -keyout " + key + " -out " + cert_);
    tls_port_ = testing::FreePort();
    server_ = new testing::Process({"redis-server",
                                    "--port",
                                    "0",
                                    "--tls-port",
                                    std::to_string(tls_port_),
                                    "--tls-cert-file",
                                    cert_,
                                    "--tls-key-file",
                                    key,
                                    "--tls-ca-cert-file",
                                    cert_,
                                    "--tls-auth-clients",
                                    "no",
                                    "--save",
                                    "",
                                    "--appendonly",
                                    "no",
                                    "--dir",
                                    dir_.string(),
                                    "--logfile",
                                    (dir_ / "redis.log").string()});
    ready_ = server_->started() &&
             testing::AwaitPong("redis-cli --tls --insecure -p " + std::to_string(tls_port_));
  }

  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    std::filesystem::remove_all(dir_);
  }

  static std::string TlsAddress(const std::string& host) {
    return host + ":" + std::to_string(tls_port_);
  }

  static std::string PlainPort() {
    const char* address = std::getenv("CORVEX_TEST_REDIS_ADDR");
    if (address == nullptr) return "";
    const std::string text = address;
    return text.substr(text.rfind(':') + 1);
  }

  static inline std::filesystem::path dir_;
  static inline std::string cert_;
  static inline int tls_port_ = 0;
  static inline testing::Process* server_ = nullptr;
  static inline bool ready_ = false;
};

TEST_F(RedisConnectionTest, PlainConnectionsLookUpOffTheLoopAndSendWithoutDelay) {
  if (PlainPort().empty()) CORVEX_SKIP_WITHOUT_STORES("CORVEX_TEST_REDIS_ADDR is not set");
  std::unique_ptr<RedisConnection> connection;
  std::string error;
  EXPECT_TRUE(task::testing::LoopServedDuringSlowLookup([&] {
    connection = RedisConnection::Open(std::string(kSlowHost) + ":" + PlainPort(), nullptr,
                                       RedisConnection::Clock::now() + 10s, &error);
  }));
  ASSERT_NE(connection, nullptr) << error;
  EXPECT_EQ(NoDelay(connection->socket()), 1);
  EXPECT_EQ(Ping(*connection), "PONG");
}

TEST_F(RedisConnectionTest, TlsChecksTheCertificateAgainstTheConfiguredName) {
  ASSERT_TRUE(ready_) << "the TLS redis-server did not start";
  setenv("SSL_CERT_FILE", cert_.c_str(), 1);
  std::string error;
  SslContext verifying = NewSslContext(/*verify=*/true, &error);
  unsetenv("SSL_CERT_FILE");
  ASSERT_NE(verifying, nullptr) << error;

  std::unique_ptr<RedisConnection> by_name;
  EXPECT_TRUE(task::testing::LoopServedDuringSlowLookup([&] {
    by_name = RedisConnection::Open(TlsAddress(kSlowHost), verifying.get(),
                                    RedisConnection::Clock::now() + 10s, &error);
  }));
  ASSERT_NE(by_name, nullptr) << error;
  EXPECT_EQ(NoDelay(by_name->socket()), 1);
  EXPECT_EQ(Ping(*by_name), "PONG");

  // The same server by its number: the certificate does not name it.
  error.clear();
  EXPECT_EQ(RedisConnection::Open(TlsAddress("127.0.0.1"), verifying.get(),
                                  RedisConnection::Clock::now() + 10s, &error),
            nullptr);
  EXPECT_NE(error.find("certificate verify failed"), std::string::npos) << error;
}

// Another task of the same loop leaves errors in the thread's OpenSSL queue
// every time it runs, which is whenever this connection waits for the
// server. A large value arrives in many reads, most of them ending inside a
// TLS record, so OpenSSL asks for more data after a wait again and again:
// each of those answers must be judged by the connection's own calls only.
TEST_F(RedisConnectionTest, ErrorsLeftByOtherTasksOfTheLoopDoNotFailTls) {
  ASSERT_TRUE(ready_) << "the TLS redis-server did not start";
  std::string error;
  SslContext tls = NewSslContext(/*verify=*/false, &error);
  ASSERT_NE(tls, nullptr) << error;
  const std::string value(512 * 1024, 'v');
  const std::string key = "redis_connection_test:large";
  const std::string request = "*3\r\n$3\r\nSET\r\n$" + std::to_string(key.size()) + "\r\n" + key +
                              "\r\n$" + std::to_string(value.size()) + "\r\n" + value +
                              "\r\n*2\r\n$3\r\nGET\r\n$" + std::to_string(key.size()) + "\r\n" +
                              key + "\r\n";
  std::vector<Reply> replies;
  std::atomic<int> errors_left{0};
  std::atomic<bool> done{false};
  task::Group group;
  group.Spawn([&] {
    group.Spawn([&] {
      std::unique_ptr<RedisConnection> connection = RedisConnection::Open(
          TlsAddress("127.0.0.1"), tls.get(), RedisConnection::Clock::now() + 10s, &error);
      if (connection != nullptr) {
        connection->Exchange(request, 2, RedisConnection::Clock::now() + 10s, &replies, &error);
      }
      done = true;
    });
    group.Spawn([&] {
      while (!done) {
        ERR_raise(ERR_LIB_SSL, SSL_R_BAD_PACKET);
        errors_left.fetch_add(1);
        task::Yield();
      }
      ERR_clear_error();
    });
  });
  ASSERT_TRUE(group.WaitIdle(task::Clock::now() + 20s));
  EXPECT_GT(errors_left.load(), 1);
  ASSERT_EQ(replies.size(), 2u) << error;
  EXPECT_EQ(std::string(replies[1]->str, replies[1]->len), value);
}

}  // namespace
}  // namespace corvex::framework::interceptors::internal
