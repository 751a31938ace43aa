/*
 * Launches the service binary as a child process on a generated YAML configuration and observes it
 * from outside. The constructor picks the ports, writes the configuration, starts the child and
 * then finds its pid through the configuration's path on the command line. Running and Threads
 * depend on that pid, while Metrics needs only the metrics port and Output only the child.
 * FaultStores::Use() must be non-null before a service is built or its MySQL sessions are counted,
 * since both dereference it.
 */
#include "tests/faults/service_process.h"

#include <dirent.h>
#include <httplib.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/faults/fault_stores.h"
#include "tests/support/service_fixture.h"

namespace corvex::faults {
namespace {

std::string YamlQuoted(const std::string& text) {
  std::string quoted = "\"";
  for (const char c : text) {
    // A quote or backslash would otherwise end the YAML scalar early or start an escape: a"b is
    // written as "a\"b".
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

std::string ConfigText(const ServiceSettings& s, const std::string& listen_on, int metrics_port) {
  const FaultStores& stores = *FaultStores::Use();
  const std::string pass = s.mysql_pass.empty() ? stores.service_pass() : s.mysql_pass;
  std::ostringstream c;
  // The caller's extra text goes last and unindented, so its lines become top-level keys instead
  // of splitting one of the sections above.
  c << "Name: corvex.faults\n"
    << "ListenOn: " << listen_on << "\n"
    << "Mode: " << s.mode << "\n"
    << "Prometheus:\n"
    << "  Host: 127.0.0.1\n"
    << "  Port: " << metrics_port << "\n"
    << "Mysql:\n"
    << "  Zorva:\n"
    << "    Address: " << stores.mysql_addr() << "\n"
    << "    UserName: " << YamlQuoted(stores.service_user()) << "\n"
    << "    PassWord: " << YamlQuoted(pass) << "\n"
    << "    DBName: corvex_service_test\n"
    << "    MaxOpenConns: " << s.mysql_max_open << "\n"
    << "    MaxIdleConns: " << s.mysql_max_idle << "\n"
    << "Mongo:\n"
    << "  Lumo:\n"
    << "    MongodbAddr: " << stores.mongo_addr() << "\n"
    << "    Size: " << s.mongo_size << "\n"
    << "    DbName: lumo\n"
    << "RedisAddrs: newother=" << stores.redis_addr() << "\n"
    << s.extra;
  return c.str();
}

// A file that cannot be opened reads as an empty string, so a process that ends between the /proc
// listing and this read simply fails to match in FindPid.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The process whose command line names `config_path` (unique per service).
pid_t FindPid(const std::string& config_path) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = ReadFile(entry.path().string() + "/cmdline");
    // The kernel separates arguments with NUL bytes; as blanks they let the search below require
    // that the path starts an argument.
    for (char& c : cmdline) c = c == '\0' ? ' ' : c;
    if (cmdline.find(" " + config_path) != std::string::npos) return std::stoi(name);
  }
  return -1;
}

// The binary under test: CORVEX_FAULTS_BINARY when set (the optimized build's,
// whose frames on task stacks differ from this build's), else this build's.
std::string ServiceBinary() {
  const char* binary = std::getenv("CORVEX_FAULTS_BINARY");
  return binary != nullptr && *binary != '\0' ? binary : CORVEX_BINARY;
}

}  // namespace

// If no pid turns up within 10 s, pid_ stays -1: Running then answers false and Threads an empty
// map.
ServiceProcess::ServiceProcess(const ServiceSettings& settings)
    : listen_on_("127.0.0.1:" + std::to_string(testing::FreePort())),
      metrics_port_(testing::FreePort()) {
  config_path_ = dir_.WriteFile("corvex.yaml", ConfigText(settings, listen_on_, metrics_port_));
  child_ = std::make_unique<testing::ChildProcess>(
      std::vector<std::string>{ServiceBinary(), "-f", config_path_}, dir_.path());
  PollUntil([&] { return (pid_ = FindPid(config_path_)) > 0; }, std::chrono::seconds(10));
}

// Members go in reverse order of declaration, so child_ is destroyed before dir_, the directory it
// works in.
ServiceProcess::~ServiceProcess() = default;

bool ServiceProcess::WaitUntilStarted() {
  return child_->WaitForStdoutLine("Starting rpc server at", std::chrono::seconds(60)).has_value();
}

bool ServiceProcess::Running() { return pid_ > 0 && child_->Wait(std::chrono::seconds(0)) == -1; }

std::map<std::string, int> ServiceProcess::Threads() const {
  std::map<std::string, int> threads;
  if (pid_ <= 0) return threads;
  std::error_code error;
  // The error_code overloads keep a process that ends during the walk from throwing; the walk just
  // stops.
  for (auto it =
           std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    std::string name = ReadFile(it->path().string() + "/comm");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    ++threads[name];
  }
  return threads;
}

std::map<std::string, double> ServiceProcess::Metrics() const {
  std::map<std::string, double> samples;
  httplib::Client client("127.0.0.1", metrics_port_);
  client.set_connection_timeout(2);
  client.set_read_timeout(5);
  const auto response = client.Get("/metrics");
  if (!response || response->status != 200) return samples;
  std::istringstream lines(response->body);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    // The last blank separates the value, so blanks inside label values stay in the key: m{a="x
    // y"} 2 gives key m{a="x y"} and value 2.
    const size_t blank = line.rfind(' ');
    if (blank == std::string::npos) continue;
    samples[line.substr(0, blank)] = std::strtod(line.c_str() + blank + 1, nullptr);
  }
  return samples;
}

std::string ServiceProcess::Output() const { return child_->out() + child_->err(); }

MysqlSessions ServiceSessions() {
  testing::SqlAdmin sql;
  MysqlSessions sessions;
  for (const auto& row :
       sql.Query("SELECT COMMAND FROM information_schema.PROCESSLIST WHERE USER = " +
                 sql.Text(FaultStores::Use()->service_user()))) {
    ++sessions.total;
    if (row[0].value_or("") != "Sleep") ++sessions.busy;
  }
  return sessions;
}

bool PollUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The condition is tested before the clock, so it runs at least once even with a limit of
    // zero.
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace corvex::faults
