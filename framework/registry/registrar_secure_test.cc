// Registration with an account and over TLS, against a private etcd that the
// test starts (the shared test etcd stays open and plain for everyone else).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "framework/registry/etcd_client.h"
#include "framework/registry/registrar.h"
#include "lib/common/testing/stores_required.h"
#include "lib/common/testing/unused_port.h"

// POSIX leaves this declaration to the program; Start passes it on so that etcd inherits the
// test's environment.
extern char** environ;

namespace corvex::framework::registry {
namespace {

namespace fs = std::filesystem;

using corvex::common::testing::FreePort;

// True only when the command exits with status 0, so a chain joined with && fails as a whole at
// its first failing step.
bool Shell(const std::string& command) { return std::system(command.c_str()) == 0; }

// One etcd member on loopback, ended (by its pid) with the fixture.
class PrivateEtcd : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the presence of the variable matters here: it tells that store tests are meant to run,
    // while the address used is the private one.
    if (std::getenv("CORVEX_TEST_ETCD_ADDR") == nullptr) CORVEX_SKIP_WITHOUT_STORES("no test etcd");
    // A writable array, because mkdtemp replaces the X characters in place with the name it
    // created.
    char pattern[] = "/tmp/obs-etcd-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    client_port_ = FreePort();
  }

  void TearDown() override {
    // pid_ stays -1 until Start has spawned etcd. The guard matters, since kill with -1 would
    // signal every process the test is allowed to signal.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      // Waiting reaps the child and makes sure etcd has stopped writing before its data directory
      // is removed.
      waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  std::string endpoint() const { return "127.0.0.1:" + std::to_string(client_port_); }

  // Starts etcd with `extra` flags; `scheme` is http or https.
  void Start(const std::string& scheme, const std::vector<std::string>& extra) {
    // Peer traffic stays on plain http even when clients use https, since this single member has
    // no one to talk to. The same URL must appear in the listen, advertise and initial-cluster
    // flags.
    const std::string peer = "http://127.0.0.1:" + std::to_string(FreePort());
    const std::string client = scheme + "://" + endpoint();
    std::vector<std::string> args = {"etcd",
                                     "--name=s1",
                                     "--data-dir=" + (dir_ / "data").string(),
                                     "--listen-client-urls=" + client,
                                     "--advertise-client-urls=" + client,
                                     "--listen-peer-urls=" + peer,
                                     "--initial-advertise-peer-urls=" + peer,
                                     "--initial-cluster=s1=" + peer,
                                     "--initial-cluster-state=new",
                                     "--logger=zap",
                                     "--log-outputs=" + (dir_ / "etcd.log").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    // These pointers lead into the strings of args, so args must be complete before this point and
    // must outlive the spawn call.
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // Success means only that the process was created, with etcd looked up on PATH; WaitReady
    // finds out whether it serves.
    ASSERT_EQ(posix_spawnp(&pid_, "etcd", nullptr, nullptr, argv.data(), environ), 0);
  }

  // Waits until a connection with `options` works; etcd is up in about a second.
  void WaitReady(RegistryOptions options) {
    // Changes only this by-value copy. The short timeout lets a failed attempt give way to the
    // next one quickly within the 20 seconds.
    options.DialTimeout = std::chrono::milliseconds(200);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < give_up) {
      auto [client, error] = EtcdClient::Connect(options);
      int64_t lease = 0;
      // Grant returns an error text or nothing, so the negation means success. A granted lease
      // shows that etcd handles requests, beyond accepting a connection; the probe lease is then
      // given back.
      if (client && !client->Grant(5, &lease)) {
        client->Revoke(lease);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    FAIL() << "etcd did not come up at " << endpoint();
  }

  // The plain base configuration, without account or certificates; each test adds what it needs to
  // a copy.
  RegistryOptions Options() const {
    RegistryOptions options;
    options.Hosts = {endpoint()};
    options.Key = "obs-test/secure";
    return options;
  }

  // Only builds the command line; nothing runs until the result is passed to Shell.
  std::string Etcdctl(const std::string& flags) const {
    return "ETCDCTL_API=3 etcdctl --endpoints=" + endpoint() + " " + flags + " >/dev/null 2>&1";
  }

  fs::path dir_;
  int client_port_ = 0;
  pid_t pid_ = -1;
};

TEST_F(PrivateEtcd, AuthenticatesWithTheAccount) {
  Start("http", {});
  // Must come before authentication is enabled, because these options carry no account and the
  // probe would then be refused.
  WaitReady(Options());
  // etcd needs the root user to exist before it agrees to enable authentication.
  ASSERT_TRUE(Shell(Etcdctl("user add root:root-pw")));
  ASSERT_TRUE(Shell(Etcdctl("auth enable")));

  RegistryOptions options = Options();
  options.User = "root";
  options.Pass = "root-pw";
  Registrar registrar(options, "10.0.0.5:8080");
  const auto error = registrar.Publish();
  ASSERT_FALSE(error) << *error;
  // A second connection with the same account reads what etcd really holds, independently of the
  // registrar's own state.
  auto [reader, reader_error] = EtcdClient::Connect(options);
  ASSERT_TRUE(reader) << reader_error;
  std::string range_error;
  const auto entries = reader->RangePrefix("obs-test/secure/", &range_error);
  ASSERT_EQ(range_error, "");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].value, "10.0.0.5:8080");
  registrar.Revoke();
  // The key was written under the lease, so revoking the lease removes it without a separate
  // delete.
  EXPECT_TRUE(reader->RangePrefix("obs-test/secure/", &range_error).empty());

  // A wrong password, or no account at all, is refused at start.
  RegistryOptions wrong = options;
  wrong.Pass = "nope";
  RegistryOptions anonymous = Options();
  // The first entry has the right user with a wrong password, the second has no user at all.
  for (const RegistryOptions& refused : {wrong, anonymous}) {
    Registrar failing(refused, "10.0.0.5:8080");
    const auto refusal = failing.Publish();
    ASSERT_TRUE(refusal);
    EXPECT_NE(refusal->find("etcd"), std::string::npos) << *refusal;
  }
}

TEST_F(PrivateEtcd, ConnectsOverTlsAndSkipsVerificationOnlyWhenAsked) {
  const std::string d = dir_.string();
  // A CA that signs etcd's and our certificates, and a second CA that signed neither.
  const std::string make_certs =
      "cd " + d + " && " +
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=test-ca -keyout ca.key "
      "-out ca.pem && "
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=other-ca -keyout other.key "
      "-out other.pem && "
      "openssl req -newkey rsa:2048 -nodes -subj /CN=etcd -keyout server.key -out server.csr && "
      "printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext && "
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1 "
      "-extfile san.ext -out server.pem && "
      "openssl req -newkey rsa:2048 -nodes -subj /CN=corvex -keyout client.key -out client.csr && "
      "openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1 "
      "-out client.pem";
  // The parentheses make one subshell, so the redirection silences every command in the chain and
  // not just the last.
  ASSERT_TRUE(Shell("(" + make_certs + ") >/dev/null 2>&1"));
  // With --client-cert-auth etcd also demands a client certificate signed by ca.pem, so both sides
  // are verified.
  Start("https", {"--cert-file=" + d + "/server.pem", "--key-file=" + d + "/server.key",
                  "--trusted-ca-file=" + d + "/ca.pem", "--client-cert-auth"});

  RegistryOptions tls = Options();
  tls.CertFile = d + "/client.pem";
  tls.CertKeyFile = d + "/client.key";
  tls.CACertFile = d + "/ca.pem";
  WaitReady(tls);

  struct Case {
    const char* name;
    const char* ca;
    bool skip_verify;
    bool works;
  };
  // Each row changes one thing from the row before: first the CA to one that did not sign the
  // server's certificate, then the skip flag. The failure and the later success can thus be put
  // down to that one change.
  const Case cases[] = {
      {"verified", "ca.pem", false, true},
      {"untrusted server", "other.pem", false, false},
      {"untrusted server, verification skipped", "other.pem", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RegistryOptions options = tls;
    options.CACertFile = d + "/" + c.ca;
    options.InsecureSkipVerify = c.skip_verify;
    options.DialTimeout = std::chrono::milliseconds(1500);
    Registrar registrar(options, "10.0.0.6:8080");
    const auto error = registrar.Publish();
    // No error means published, so !error is compared directly with the expected outcome.
    EXPECT_EQ(!error, c.works) << (error ? *error : "published");
    // In the refused case no lease is held and no thread was started, so this returns without
    // contacting etcd.
    registrar.Revoke();
  }
  // Without the certificates the plain client cannot talk to a TLS etcd.
  RegistryOptions plain = Options();
  plain.DialTimeout = std::chrono::milliseconds(500);
  // Publish returns an error text here, which converts to true; the temporary registrar is
  // destroyed at the end of the statement.
  EXPECT_TRUE(Registrar(plain, "10.0.0.6:8080").Publish());
}

}  // namespace
}  // namespace corvex::framework::registry
