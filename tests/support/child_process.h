// A child process for tests: runs a binary with arguments in a directory,
// collects its standard output and error as they come, and lets the test wait
// for a line, send a signal and wait for the exit.
//
// The destructor kills (SIGKILL) and reaps a child that is still running.
// Methods are for one test thread; the collecting threads are internal.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace corvex::testing {

class ChildProcess {
 public:
  // argv[0] is the binary's path. Aborts the test binary if it cannot spawn.
  ChildProcess(const std::vector<std::string>& argv, const std::string& cwd = {});
  ~ChildProcess();

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Waits until standard output holds a complete line that starts with
  // prefix; the line without its newline, or nothing when the stream ended
  // or the limit passed first.
  std::optional<std::string> WaitForStdoutLine(
      const std::string& prefix, std::chrono::seconds limit = std::chrono::seconds(30));

  void Signal(int signal);

  // Waits for the exit: the exit status, or 128 + the signal that ended it;
  // -1 when the limit passed first (the child keeps running).
  int Wait(std::chrono::seconds limit = std::chrono::seconds(30));

  // Everything collected so far.
  std::string out() const;
  std::string err() const;

 private:
  void Collect(int fd, std::string* into);

  pid_t pid_ = -1;
  std::optional<int> status_;
  mutable std::mutex mu_;
  std::condition_variable grew_;
  std::string out_;       // Guarded by mu_.
  std::string err_;       // Guarded by mu_.
  int open_streams_ = 2;  // Guarded by mu_.
  std::vector<std::thread> collectors_;
};

}  // namespace corvex::testing
