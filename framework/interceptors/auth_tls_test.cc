// Authentication over TLS with a password, against a redis-server of the
// test's own with a self-signed certificate.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "framework/interceptors/interceptors.h"
#include "framework/interceptors/testing/redis.h"

namespace corvex::framework::interceptors {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// One server is started for the suite. When it does not come up, ready_ stays false and SetUp
// fails each test at once.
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
    // Port 0 turns the plain listener off, so a lookup that succeeds must have gone over TLS. The
    // server asks clients for no certificate but does require the password.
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
    // The command line tool skips the certificate check, as nothing on the machine vouches for a
    // self-signed certificate.
    cli_ = "redis-cli --tls --insecure --no-auth-warning -a " + std::string(kPassword) + " -p " +
           std::to_string(port_);
    // A process that did not start is not waited for, and the token is stored only once the server
    // answers.
    ready_ = server_->started() && AwaitPong(cli_);
    if (ready_) Shell(cli_ + " HSET " + kKey + " billing t0k3n");
  }

  static void TearDownTestSuite() {
    // The server goes before its directory, which holds its log and certificate. Deleting a null
    // pointer does nothing, so this also works when set-up never got as far as the server.
    delete server_;
    server_ = nullptr;
    std::filesystem::remove_all(dir_);
  }

  void SetUp() override { ASSERT_TRUE(ready_) << "the TLS redis-server did not start"; }

  // tls_verify keeps its default, with which the self-signed certificate is accepted; the
  // verification test turns it on.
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
  // The first call has cached the right token, so this refusal comes from the comparison and not
  // from a failed connection.
  ExpectRefused(auth.Call("billing", "t0k3n-wrong"), grpc::StatusCode::UNAUTHENTICATED,
                "access denied", "wrong token");
}

TEST_F(TlsAuthTest, AWrongPasswordIsALookupFailure) {
  AuthOptions options = Options();
  // The server then refuses the lookup itself. That counts as a failure and not as a missing
  // application, so strict control answers INTERNAL instead of UNAUTHENTICATED.
  options.pass = "pw-wrong-91c2";
  AuthChain auth(options);
  ::testing::internal::CaptureStderr();
  const Outcome outcome = auth.Call("billing", "t0k3n");
  const std::string logged = ::testing::internal::GetCapturedStderr();
  ExpectRefused(outcome, grpc::StatusCode::INTERNAL, "auth lookup failed", "wrong password");
  // The log line tells of the failed lookup but must not repeat the password that was tried.
  EXPECT_EQ(logged.find("pw-wrong-91c2"), std::string::npos) << logged;
}

TEST_F(TlsAuthTest, VerificationTrustsOnlyKnownCertificates) {
  AuthOptions options = Options();
  options.tls_verify = true;
  ::testing::internal::CaptureStderr();
  // The server and the token are those that pass in the first test; only verification differs, so
  // the refusal comes from the certificate.
  ExpectRefused(AuthChain(options).Call("billing", "t0k3n"), grpc::StatusCode::INTERNAL,
                "auth lookup failed", "self-signed certificate, not trusted");
  ::testing::internal::GetCapturedStderr();

  // OpenSSL's default trust store follows SSL_CERT_FILE.
  setenv("SSL_CERT_FILE", (dir_ / "cert.pem").c_str(), 1);
  // A second chain is needed, built after the variable is set, because the trust store is loaded
  // from the environment when a TLS context is prepared and not for each call.
  ExpectAccepted(AuthChain(options).Call("billing", "t0k3n"), "trusted certificate");
  // The variable belongs to the whole process and would otherwise make the certificate trusted in
  // later tests too.
  unsetenv("SSL_CERT_FILE");
}

}  // namespace
}  // namespace corvex::framework::interceptors
