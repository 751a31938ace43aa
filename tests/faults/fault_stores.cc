/*
 * Finds the folder of the suite's stores, copies their settings into this process's environment
 * and controls single stores from outside. Load does the lookup once and keeps the result for the
 * whole process; Use reports a missing store when there is none. Stop and Start run stores.sh
 * through the shell, while Hang and Resume signal the process named in the store's pid file. A
 * control that fails throws.
 */
#include "tests/faults/fault_stores.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "lib/common/testing/stores_required.h"

namespace corvex::faults {
namespace {

// A file that can't be opened gives an empty string, which Load and Pid take to mean that it is
// absent.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Exports every `export NAME='value'` line of a stores.sh env file.
void ExportEnvFile(const std::string& path) {
  std::istringstream lines(ReadFile(path));
  std::string line;
  while (std::getline(lines, line)) {
    constexpr std::string_view kExport = "export ";
    if (!line.starts_with(kExport)) continue;
    // The first '=' ends the name, so a value may hold more of them: export A='b=c' gives A and,
    // once unquoted, b=c.
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = line.substr(kExport.size(), eq - kExport.size());
    std::string value = line.substr(eq + 1);
    // The size check keeps a lone quote from counting as both the opening and the closing one.
    if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
      value = value.substr(1, value.size() - 2);
    }
    ::setenv(name.c_str(), value.c_str(), 1);
  }
}

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : value;
}

void RunStoresScript(const std::string& dir, std::string_view verb, std::string_view name) {
  const std::string command = "bash '" CORVEX_SOURCE_DIR "/scripts/stores.sh' " +
                              std::string(verb) + " '" + dir + "' " + std::string(name) +
                              " >/dev/null";
  const int status = std::system(command.c_str());
  // -1 means no child was started; the exit status has meaning only after WIFEXITED, so a script
  // killed by a signal also counts as failed.
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("stores.sh " + std::string(verb) + " " + std::string(name) +
                             " failed");
  }
}

std::string PidFile(const std::string& dir, std::string_view name) {
  if (name == "mysql") return dir + "/mysql/mysqld.pid";
  if (name == "redis") return dir + "/redis/redis.pid";
  if (name == "mongo") return dir + "/mongo/mongo.pid";
  throw std::invalid_argument("unknown store " + std::string(name));
}

}  // namespace

const FaultStores* FaultStores::Use() {
  const FaultStores* const stores = Load();
  // Fatal, so that a test that skips on nothing here never runs its body.
  if (stores == nullptr) {
    common::testing::MissingStore(
        "no fault stores run under CORVEX_FAULTS_STORE_DIR (fault_stores.sh up)", __FILE__,
        __LINE__);
  }
  return stores;
}

const FaultStores* FaultStores::Load() {
  // A null result is kept too: stores brought up later go unnoticed until the next process.
  static const FaultStores* const stores = []() -> const FaultStores* {
    const std::string dir = Env("CORVEX_FAULTS_STORE_DIR");
    if (dir.empty() || ReadFile(dir + "/service.pass").empty()) return nullptr;
    // Must come before the Env calls below, which read what it sets; values already in the
    // environment are replaced.
    ExportEnvFile(dir + "/env.sh");
    auto* loaded = new FaultStores();
    loaded->dir_ = dir;
    loaded->mysql_addr_ = Env("CORVEX_TEST_MYSQL_ADDR");
    loaded->mongo_addr_ = Env("CORVEX_TEST_MONGO_ADDR");
    loaded->redis_addr_ = Env("CORVEX_TEST_REDIS_ADDR");
    loaded->etcd_addr_ = Env("CORVEX_TEST_ETCD_ADDR");
    loaded->service_user_ = ReadFile(dir + "/service.user");
    loaded->service_pass_ = ReadFile(dir + "/service.pass");
    return loaded;
  }();
  return stores;
}

void FaultStores::Stop(std::string_view name) const { RunStoresScript(dir_, "stop-one", name); }

void FaultStores::Start(std::string_view name) const { RunStoresScript(dir_, "start-one", name); }

void FaultStores::Hang(std::string_view name) const {
  if (::kill(Pid(name), SIGSTOP) != 0) throw std::runtime_error("SIGSTOP failed");
}

// Returns once the signal is sent, without waiting for the store to answer.
void FaultStores::Resume(std::string_view name) const {
  if (::kill(Pid(name), SIGCONT) != 0) throw std::runtime_error("SIGCONT failed");
}

// Reads the file on each call, since a restarted store has a new pid. stoi stops at the first
// non-digit, so a trailing newline does no harm.
int FaultStores::Pid(std::string_view name) const {
  const std::string text = ReadFile(PidFile(dir_, name));
  if (text.empty()) throw std::runtime_error("no pid file for " + std::string(name));
  return std::stoi(text);
}

}  // namespace corvex::faults
