// Test helpers for authentication against real Redis servers: starting
// servers of a test's own on free loopback ports, running redis-cli, and
// running calls through an authentication-only chain.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "framework/interceptors/interceptors.h"
#include "framework/interceptors/testing/calls.h"

extern char** environ;

namespace corvex::framework::interceptors::testing {

inline constexpr char kKey[] = "interceptors_test:apps";
inline constexpr char kPassword[] = "pw-interceptors-7f3a";

// --- Processes and commands -------------------------------------------------

inline std::string Shell(const std::string& command) {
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

inline bool PortFree(int port) {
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
// Both lie below the kernel's ephemeral range (32768 on), where an outgoing
// connection may take the port before the server binds it, and above the
// ports of the stores that come and go during a run (scripts/stores.sh).
inline int FreePort(bool with_bus = false) {
  constexpr int kLowest = 20000, kHighest = 32767, kBusOffset = 10000;
  static int next = kLowest + static_cast<int>(getpid() % (kHighest - kLowest));
  for (;; next = next >= kHighest ? kLowest : next + 1) {
    if (with_bus && next + kBusOffset > kHighest) continue;
    if (PortFree(next) && (!with_bus || PortFree(next + kBusOffset))) return next++;
  }
}

// Polls until the server answers PING: readiness, not timing.
inline bool AwaitPong(const std::string& cli) {
  for (int i = 0; i < 500; ++i) {
    if (Shell(cli + " ping").find("PONG") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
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

inline void ExpectAccepted(const Outcome& outcome, const std::string& what) {
  EXPECT_EQ(outcome.code, grpc::StatusCode::OK) << what << ": " << outcome.message;
  EXPECT_TRUE(outcome.ran) << what;
}

inline void ExpectRefused(const Outcome& outcome, grpc::StatusCode code, const std::string& message,
                          const std::string& what) {
  EXPECT_EQ(outcome.code, code) << what;
  EXPECT_EQ(outcome.message, message) << what;
  EXPECT_FALSE(outcome.ran) << what;
}

}  // namespace corvex::framework::interceptors::testing
