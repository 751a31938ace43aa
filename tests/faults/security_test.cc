// Hostile data and secrets: secrets never reach the output, whatever fails;
// values from requests and from stored rows reach SQL only as bound
// parameters.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <signal.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "framework/server/testing/raw_client.h"
#include "rpc/pb/corvex.pb.h"
#include "tests/faults/fault_stores.h"
#include "tests/faults/load.h"
#include "tests/faults/service_process.h"
#include "tests/support/child_process.h"
#include "tests/support/scratch.h"
#include "tests/support/service_fixture.h"

namespace corvex::faults {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A random text that escaping cannot hide: only letters and digits.
std::string Marker(const std::string& prefix) {
  // Seeded once per process, so successive markers differ. The prefix must not contain digits,
  // because the secrets test finds the random part by looking for the first digit.
  static std::mt19937_64 random{std::random_device{}()};
  return prefix + std::to_string(random());
}

// A credential store of the test's own, with a password, holding one
// application's token.
class CredentialStore {
 public:
  CredentialStore(const std::string& password, const std::string& app, const std::string& token)
      : addr_("127.0.0.1:" + std::to_string(testing::FreePort())) {
    const std::string port = addr_.substr(addr_.find(':') + 1);
    server_ = std::make_unique<testing::ChildProcess>(
        std::vector<std::string>{"/usr/bin/redis-server", "--bind", "127.0.0.1", "--port", port,
                                 "--requirepass", password, "--save", "", "--appendonly", "no"});
    // Storing the token doubles as the readiness probe: the command fails until the server accepts
    // connections, and repeating HSET does no harm. EXPECT is used because gtest's fatal
    // assertions cannot be used in a constructor.
    EXPECT_TRUE(PollUntil(
        [&] {
          return Command(password, {"HSET", std::string(kKey), app, token});
        },
        std::chrono::seconds(10)))
        << "the credential store did not come up";
  }

  // AuthSettings passes the same key to the service, so it reads the hash that the constructor
  // fills.
  static constexpr std::string_view kKey = "corvex:faults:apps";
  const std::string& addr() const { return addr_; }

 private:
  // Opens a new connection for each attempt and logs in before sending `args`; if the connection
  // or the AUTH fails, `args` is not sent.
  bool Command(const std::string& password, const std::vector<std::string>& args) {
    const int port = std::stoi(addr_.substr(addr_.find(':') + 1));
    redisContext* context = redisConnect("127.0.0.1", port);
    bool ok = context != nullptr && context->err == 0;
    for (const auto& command : {std::vector<std::string>{"AUTH", password}, args}) {
      if (!ok) break;
      // Pointers and lengths refer to the strings in `command`, which outlive the call. Passing
      // lengths lets an argument hold spaces or zero bytes.
      std::vector<const char*> argv;
      std::vector<size_t> lengths;
      for (const std::string& arg : command) {
        argv.push_back(arg.data());
        lengths.push_back(arg.size());
      }
      auto* reply = static_cast<redisReply*>(
          redisCommandArgv(context, static_cast<int>(argv.size()), argv.data(), lengths.data()));
      // A null reply means that the connection failed; an error reply means that the server
      // refused the command, for example because of a wrong password.
      ok = reply != nullptr && reply->type != REDIS_REPLY_ERROR;
      if (reply != nullptr) freeReplyObject(reply);
    }
    // hiredis returns a context even when connecting failed, and it must be freed then too.
    if (context != nullptr) redisFree(context);
    return ok;
  }

  std::string addr_;
  std::unique_ptr<testing::ChildProcess> server_;
};

// An etcd of the test's own with authentication on: it takes a registration
// only from a client that logged in with its root account.
class RegistryWithAccount {
 public:
  // Starts etcd without authentication, creates the root account and then turns authentication on.
  // From then on reads need the account, which Entries supplies.
  explicit RegistryWithAccount(const std::string& password)
      : client_("127.0.0.1:" + std::to_string(testing::FreePort())), password_(password) {
    const std::string peer = "http://127.0.0.1:" + std::to_string(testing::FreePort());
    server_ = std::make_unique<testing::ChildProcess>(std::vector<std::string>{
        "/usr/bin/etcd", "--name=s1", "--data-dir=" + dir_.path() + "/data",
        "--listen-client-urls=http://" + client_, "--advertise-client-urls=http://" + client_,
        "--listen-peer-urls=" + peer, "--initial-advertise-peer-urls=" + peer,
        "--initial-cluster=s1=" + peer, "--initial-cluster-state=new", "--logger=zap",
        "--log-outputs=" + dir_.path() + "/etcd.log"});
    // The account commands below run once each, so the server has to answer before the first of
    // them.
    EXPECT_TRUE(
        PollUntil([&] { return Etcdctl("endpoint health").has_value(); }, std::chrono::seconds(20)))
        << "the registry did not come up";
    // The order matters: etcd refuses to enable authentication until a root user with the root
    // role exists, and afterwards these commands would need a login.
    for (const std::string& step :
         {"user add root:" + password_, std::string("user grant-role root root"),
          std::string("auth enable")}) {
      EXPECT_TRUE(Etcdctl(step).has_value()) << "etcdctl " << step;
    }
  }

  const std::string& addr() const { return client_; }

  // Keys and values under `prefix`, one per line, read with the account.
  std::string Entries(const std::string& prefix) const {
    // A failed read gives an empty text, just as a prefix without entries does.
    return Etcdctl("--user root:" + password_ + " get --prefix " + prefix).value_or("");
  }

 private:
  // What etcdctl printed, or nothing when it failed.
  std::optional<std::string> Etcdctl(const std::string& arguments) const {
    // The shell splits `arguments` into words. Input from /dev/null keeps etcdctl from waiting at
    // a password prompt, and `timeout` bounds a call to a server that does not answer.
    const std::string command = "ETCDCTL_API=3 timeout 20 etcdctl --endpoints=" + client_ + " " +
                                arguments + " 2>/dev/null </dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return std::nullopt;
    std::string out;
    char buffer[4096];
    while (const size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    // The exit status covers both cases of failure: etcdctl's own error and the non-zero status of
    // `timeout` when it had to end the command.
    if (pclose(pipe) != 0) return std::nullopt;
    return out;
  }

  // Declared before server_ and so destroyed after it: the directory outlives the object of the
  // process that writes there.
  testing::TempDir dir_;
  std::string client_;
  std::string password_;  // letters and digits: safe on a command line
  std::unique_ptr<testing::ChildProcess> server_;
};

// The password is separate from the registry so that a test can pass a wrong one. The key is the
// prefix under which the test looks for the registration.
std::string RegistrySettings(const RegistryWithAccount& registry, const std::string& password) {
  return "Etcd:\n  Hosts: [\"" + registry.addr() +
         "\"]\n  Key: corvex.faults\n  User: root\n  Pass: \"" + password + "\"\n";
}

// The password may differ from the store's on purpose. With `strict` false the service lets a call
// through when the lookup itself fails, which both credential store cases below depend on.
std::string AuthSettings(const CredentialStore& store, const std::string& password, bool strict) {
  return "Auth: true\n"
         "StrictControl: " +
         std::string(strict ? "true" : "false") +
         "\n"
         "Redis:\n"
         "  Host: " +
         store.addr() +
         "\n"
         "  Type: node\n"
         "  Pass: \"" +
         password + "\"\n  Key: \"" + std::string(CredentialStore::kKey) + "\"\n";
}

// Each call assigns a new member, so no reply is influenced by a seat from an earlier call. The
// raw reply is returned for comparing bytes.
testing::RawReply Assign(const testing::RawClient& client, const LoadFixture& fixture,
                         const std::multimap<std::string, std::string>& credentials) {
  AddUsePersonReq request;
  request.set_wait_empower_id(fixture.membership_product);
  request.set_ent_user_id(NewMemberId());
  request.set_entid(fixture.ent_id);
  return client.Call("/Corvex/addUsePerson", request.SerializeAsString(), credentials);
}

class SecurityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so the tests can use FaultStores::Use()
    // without checking it again.
    if (FaultStores::Use() == nullptr) GTEST_SKIP() << "the fault stores are not running";
  }
};

// Runs the service with right and wrong secrets, gathers what each process printed, and searches
// the whole text at the end. A block must append its service's output before that service goes out
// of scope. The assertions on the replies show that the intended failures really happened; without
// them the search could pass on output that never came near a secret.
TEST_F(SecurityTest, NoSecretReachesTheOutputWhateverFails) {
  const LoadFixture fixture = LoadFixture::Make(0);
  const std::string mysql_pass = FaultStores::Use()->service_pass();
  const std::string redis_pass = Marker("redispass");
  const std::string token = Marker("token");
  const std::string wrong_mysql_pass = Marker("wrongmysql");
  const std::string wrong_redis_pass = Marker("wrongredis");
  const std::string etcd_pass = Marker("etcdpass");
  const std::string wrong_etcd_pass = Marker("wrongetcd");
  std::string output;

  {  // Right secrets: accepted and refused calls, then the credential store gone.
    // Held by pointer so that the store can be shut down in mid-block while the service keeps
    // running.
    auto store = std::make_unique<CredentialStore>(redis_pass, "billing", token);
    ServiceProcess service({.extra = AuthSettings(*store, redis_pass, false)});
    ASSERT_TRUE(service.WaitUntilStarted()) << service.Output();
    const testing::RawClient client(service.target());
    const testing::RawReply accepted =
        Assign(client, fixture, {{"app", "billing"}, {"token", token}});
    EXPECT_EQ(accepted.code, grpc::StatusCode::OK) << accepted.message;
    // Protobuf wire form of a seat status of 1: field 3 with a length of 2, holding field 1 with
    // the value 1.
    EXPECT_EQ(accepted.bytes, std::string("\x1a\x02\x08\x01", 4));
    std::string near_miss = token;
    // Changes the last digit alone, so the length stays right: a token ending in 7 now ends in 0,
    // and one ending in 0 ends in 1.
    near_miss.back() = near_miss.back() == '0' ? '1' : '0';
    // A wrong token of the right length, a longer one that begins with the right token, and an
    // application the store does not know must all get the same answer.
    for (const auto& credentials : std::vector<std::multimap<std::string, std::string>>{
             {{"app", "billing"}, {"token", near_miss}},
             {{"app", "billing"}, {"token", token + token}},
             {{"app", "nobody"}, {"token", token}}}) {
      const testing::RawReply refused = Assign(client, fixture, credentials);
      EXPECT_EQ(refused.code, grpc::StatusCode::UNAUTHENTICATED);
      EXPECT_EQ(refused.message, "access denied");
    }
    EXPECT_EQ(Assign(client, fixture, {{"app", "billing"}}).message, "app/token required");
    store.reset();  // lookups of applications not cached yet now fail
    // "reporting" has not been looked up before, so the service has to ask the store that is gone.
    // The call passes because StrictControl is false.
    EXPECT_EQ(Assign(client, fixture, {{"app", "reporting"}, {"token", token}}).code,
              grpc::StatusCode::OK);
    output += service.Output();
  }
  {  // Wrong passwords: MySQL refuses the account, the credential store the AUTH.
    CredentialStore store(redis_pass, "billing", token);
    // Both passwords are wrong at once. The failed credential lookup lets the call through, so it
    // goes on to fail at MySQL and both errors arise from one request.
    ServiceProcess service(
        {.mysql_pass = wrong_mysql_pass, .extra = AuthSettings(store, wrong_redis_pass, false)});
    ASSERT_TRUE(service.WaitUntilStarted()) << service.Output();
    const testing::RawClient client(service.target());
    const testing::RawReply failed =
        Assign(client, fixture, {{"app", "billing"}, {"token", token}});
    // Field 3 is present with length 0, so the status has its default of 0. The explicit length is
    // needed because a plain C string would end at the zero byte.
    EXPECT_EQ(failed.bytes, std::string("\x1a\x00", 2)) << failed.message;
    // Shows that the lookup failure was logged, so the search below covers that line too.
    EXPECT_THAT(service.Output(), HasSubstr("auth lookup failed"));
    output += service.Output();
  }
  {  // The registry's account: the registration shows the service sent it.
    RegistryWithAccount registry(etcd_pass);
    {
      // The inner scope ends this service before the next one starts against the same registry.
      ServiceProcess service({.extra = RegistrySettings(registry, etcd_pass)});
      ASSERT_TRUE(service.WaitUntilStarted()) << service.Output();
      EXPECT_TRUE(PollUntil(
          [&] {
            // The registration is found by the service's address. Since the registry accepts
            // writes only after a login, finding it proves that the password was used.
            return registry.Entries("corvex.faults/").find(service.target()) != std::string::npos;
          },
          std::chrono::seconds(20)))
          << "the service never registered with the account\n"
          << service.Output();
      output += service.Output();
    }
    // An account the registry does not accept: the start fails, unregistered.
    ServiceProcess service({.extra = RegistrySettings(registry, wrong_etcd_pass)});
    // The start gets as far as printing this line; the refused registration then has to end the
    // process with a non-zero status.
    service.child().WaitForStdoutLine("Starting rpc server at");
    EXPECT_NE(service.child().Wait(std::chrono::seconds(30)), 0) << service.Output();
    EXPECT_EQ(registry.Entries("corvex.faults/").find(service.target()), std::string::npos);
    output += service.Output();
  }

  // Covers right and wrong secrets alike, since a rejected password is just as likely to be quoted
  // in an error message.
  for (const std::string& secret : {mysql_pass, redis_pass, token, wrong_mysql_pass,
                                    wrong_redis_pass, etcd_pass, wrong_etcd_pass}) {
    // The random part survives any escaping of the line.
    const std::string random_part = secret.substr(secret.find_first_of("0123456789"));
    EXPECT_EQ(output.find(random_part), std::string::npos) << "a secret appears in:\n" << output;
  }
}

// A log line of a statement: its text, and its value list ("... [v1 v2]").
struct StatementLine {
  std::string text;
  std::string values;
};

// The lines of `log` that show a statement: after the date, a SQL verb,
// possibly after "mysql".
std::vector<StatementLine> StatementLines(const std::string& log) {
  // Anchored at the start, so a verb further along in some other message does not make it a
  // statement. "<date> <time> mysql select a from t where id = ? [7]" matches; its text ends
  // before the bracket and its values are "[7]".
  static const std::regex kVerb("^[0-9/]{10} [0-9:]{8} (mysql )?(select|insert|update|delete) ",
                                std::regex::icase);
  std::vector<StatementLine> statements;
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    // The last line may lack a newline and then runs to the end of the log.
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(start, end - start);
    // With no bracket, find returns npos and the minimum is the line's length, so the whole line
    // is text and the values are empty.
    const size_t values = std::min(line.find('['), line.size());
    if (std::regex_search(line.substr(0, values), kVerb)) {
      statements.push_back({line.substr(0, values), line.substr(values)});
    }
    start = end + 1;
  }
  return statements;
}

// Plants SQL metacharacters in the member ids, filters and combo row that a grant reads, then
// assigns and removes a seat of each product. Whether they stayed data is checked three ways: the
// number of tables is unchanged, the stored rows hold the values as given, and the logged
// statements show them among the values and not in the text.
TEST_F(SecurityTest, StoredAndRequestValuesReachSqlOnlyAsBoundParameters) {
  // Member ids of orders (at most 24 characters, the column's width; new on
  // every run) and filter texts with SQL metacharacters; the grants carry
  // them into statements, the document store and cache keys.
  const std::string run = std::to_string(std::random_device{}() % 10000);
  const std::string vip_user = "1' OR '1'='1';--\"\\%_" + run;
  const std::string list_user = "x');DROP TABLE t;--" + run;
  const std::string combo_user = "\"; DELETE FROM t; #" + run;
  testing::SqlAdmin sql;
  testing::EnsureServiceCatalogue(sql);
  // The doubled quote is SQL escaping for this insert; the stored list contains a single one. Its
  // pieces between commas are "17", "18' OR 1=1 --" and a third that starts with "0)".
  const int64_t combo = sql.Exec(
      "INSERT INTO bigmember_combo (s_name, s_servers) VALUES ('faults', "
      "'17,18'' OR 1=1 --,0);DROP TABLE bigmember_combo;--')");
  const testing::Product vip = testing::MakeProduct(
      sql, {.product_type = "VIP订阅",
            .filter = R"({"area": {"北京'; DROP TABLE quorvane_power; --": ["\" OR 1=1 --"]}, )"
                      R"("newBuyset": {"upgrade": 1, "areacount": 1, "newcitys": [1], )"
                      R"("buyerclasscount": 1}, "remark": "'); DELETE FROM dataexport_order; --"})",
            .start = testing::LocalTimeText(-std::chrono::hours(1)),
            .end = testing::LocalTimeText(std::chrono::hours(24)),
            .user_id = vip_user});
  // The hostile service list sits in the order's filter here, whereas the next product takes its
  // list from the combo row.
  const testing::Product listed = testing::MakeProduct(
      sql,
      {.product_type = "大会员",
       .filter = R"({"level": 1, "comboId": 0, "payCycle": 1, )"
                 R"("serversId": "30,30\" OR \"1\"=\"1,0);DROP TABLE bigmember_service_user;--"})",
       .start = testing::LocalTimeText(-std::chrono::hours(1)),
       .end = testing::LocalTimeText(std::chrono::hours(24)),
       .user_id = list_user});
  // The filter carries just the combo's id, so the service meets the hostile text in a row it has
  // read itself.
  const testing::Product bundled = testing::MakeProduct(
      sql, {.product_type = "大会员",
            .filter = R"({"level": 1, "comboId": )" + std::to_string(combo) + R"(, "payCycle": 1})",
            .start = testing::LocalTimeText(-std::chrono::hours(1)),
            .end = testing::LocalTimeText(std::chrono::hours(24)),
            .user_id = combo_user});
  // Counted after the test's own inserts and before the service starts, as the baseline for the
  // check after the stop.
  const std::string tables_before =
      sql.Value("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE()")
          .value_or("");

  ServiceProcess service;
  ASSERT_TRUE(service.WaitUntilStarted()) << service.Output();
  const testing::RawClient client(service.target());
  for (const testing::Product* product : {&vip, &listed, &bundled}) {
    const Answer assigned = CallOnce(client, Method::kAddUsePerson, product->wait_empower_id,
                                     NewMemberId(), 0, product->ent_id);
    EXPECT_EQ(assigned.bytes, std::string("\x1a\x02\x08\x01", 4)) << assigned.message;
    // The highest id of this product is the seat just assigned; the assignment's reply does not
    // contain it.
    const auto seat = sql.Value("SELECT MAX(id) FROM quorvane_power WHERE wait_empower_id = " +
                                std::to_string(product->wait_empower_id));
    const Answer removed =
        CallOnce(client, Method::kDelUsePerson, 0, 0, std::stoll(seat.value_or("0")), 0);
    EXPECT_EQ(removed.bytes, std::string("\x1a\x02\x08\x01", 4)) << removed.message;
  }
  // Ids at the edges of their range, in every id field.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (const int64_t id : {kMax, kMin}) {
    for (const Method method : {Method::kBuyProductList, Method::kUsePersonList,
                                Method::kAddUsePerson, Method::kDelUsePerson}) {
      const Answer answer = CallOnce(client, method, id, id, id, id);
      EXPECT_EQ(answer.code, grpc::StatusCode::OK) << answer.message;
    }
  }
  // The grants' follow-ups run in the service: a graceful stop waits for
  // them, and says so when it leaves one behind.
  service.child().Signal(SIGTERM);
  // Has to precede the queries below: follow-up writes may still be running after the replies, and
  // the rows are settled once the process has ended.
  ASSERT_EQ(service.child().Wait(std::chrono::seconds(8)), 0) << service.Output();
  EXPECT_THAT(service.Output(), ::testing::Not(::testing::HasSubstr("dropped at stop")));

  EXPECT_EQ(sql.Value("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = "
                      "DATABASE()"),
            tables_before);
  // The member ids were stored as they are: bound, not spliced.
  EXPECT_EQ(sql.Value("SELECT GROUP_CONCAT(s_serviceid ORDER BY s_serviceid) FROM "
                      "bigmember_service_user WHERE s_userid = " +
                      sql.Text(list_user)),
            "0,30");
  // The same for the combo row: 17 is stored, while "18' OR 1=1 --" does not yield an 18.
  EXPECT_EQ(sql.Value("SELECT GROUP_CONCAT(s_serviceid ORDER BY s_serviceid) FROM "
                      "bigmember_service_user WHERE s_userid = " +
                      sql.Text(combo_user)),
            "0,17");
  // The assignment with the largest id left one held seat whose member id kept its full 64-bit
  // value. The removal with that number named a seat id, not this member.
  EXPECT_EQ(sql.Value("SELECT COUNT(*) FROM quorvane_power WHERE ent_user_id = " +
                      std::to_string(kMax) + " AND status = 1"),
            "1");

  // Read after the process has ended, so the log is complete.
  const std::vector<StatementLine> statements = StatementLines(service.child().err());
  // Without this check an empty list would let the loop below pass without examining anything.
  ASSERT_THAT(statements, ::testing::Not(IsEmpty())) << service.child().err();
  bool member_bound = false;
  for (const StatementLine& statement : statements) {
    // The ids and the table-dropping fragment stand for the texts planted above; the two extreme
    // numbers show that integers are bound as well.
    for (const std::string& value : {vip_user, list_user, combo_user, std::string("DROP TABLE"),
                                     std::to_string(kMax), std::to_string(kMin)}) {
      EXPECT_EQ(statement.text.find(value), std::string::npos)
          << "a value inside a statement: " << statement.text;
    }
    member_bound = member_bound || statement.values.find(list_user) != std::string::npos;
  }
  // Guards the negative checks: if values were not logged at all, their absence from the statement
  // text would prove nothing.
  EXPECT_TRUE(member_bound) << "no statement line shows the member among its values";
}

}  // namespace
}  // namespace corvex::faults
