/*
 * Spawns a child with its standard output and error on pipes and gathers both on background
 * threads. The constructor starts one collector per pipe; each appends to its own buffer under the
 * shared mutex and wakes the methods that wait on the condition variable. A collector that reaches
 * the end of its stream lowers the count of open streams, which tells waiters that no more text
 * will come from it. The exit status is kept once the child is reaped, and from then on its pid is
 * not used again.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

extern char** environ;

namespace corvex::testing {
namespace {

[[noreturn]] void Die(const char* what) {
  std::perror(what);
  std::abort();
}

// An exit with 3 gives 3, and death by SIGKILL, signal 9, gives 128 + 9 = 137.
int DecodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& cwd) {
  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec keeps the original pipe ends out of the child. The copies made by dup2 lose that
  // flag, so the child keeps just its standard streams.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) Die("pipe2");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

  // The child starts with a clean signal mask, whatever the test's threads
  // have blocked.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  if (posix_spawn(&pid_, args[0], &actions, &attr, args.data(), environ) != 0) Die("posix_spawn");
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);

  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // The parent's write ends must be closed by now: with one still open here, its collector would
  // never see the end of the stream.
  collectors_.emplace_back([this, fd = out_pipe[0]] { Collect(fd, &out_); });
  collectors_.emplace_back([this, fd = err_pipe[0]] { Collect(fd, &err_); });
}

// The kill comes before the joins because the collectors run until their streams end. With a
// stored status the child is already reaped, and its pid may belong to another process.
ChildProcess::~ChildProcess() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  for (std::thread& collector : collectors_) collector.join();
}

void ChildProcess::Collect(int fd, std::string* into) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard<std::mutex> lock(mu_);
    into->append(buf, static_cast<std::size_t>(n));
    grew_.notify_all();
  }
  ::close(fd);
  std::lock_guard<std::mutex> lock(mu_);
  --open_streams_;
  grew_.notify_all();
}

std::optional<std::string> ChildProcess::WaitForStdoutLine(const std::string& prefix,
                                                           std::chrono::seconds limit) {
  std::optional<std::string> found;
  // Searches from the start of the output each time, so a line that arrived before the call is
  // found too.
  auto find = [&] {
    std::size_t start = 0;
    for (;;) {
      const std::size_t end = out_.find('\n', start);
      if (end == std::string::npos) return false;
      if (out_.compare(start, prefix.size(), prefix) == 0 && end - start >= prefix.size()) {
        found = out_.substr(start, end - start);
        return true;
      }
      start = end + 1;
    }
  };
  std::unique_lock<std::mutex> lock(mu_);
  grew_.wait_for(lock, limit, [&] { return find() || open_streams_ < 2; });
  if (!found) find();
  return found;
}

void ChildProcess::Signal(int signal) {
  if (!status_) ::kill(pid_, signal);
}

int ChildProcess::Wait(std::chrono::seconds limit) {
  if (status_) return *status_;
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      status_ = DecodeStatus(status);
      break;
    }
    // No status is stored here, so a later call can go on waiting.
    if (std::chrono::steady_clock::now() >= until) return -1;
    // waitpid has no time limit of its own; the child's streams closing is
    // the usual wake-up, the short poll covers a child whose own children
    // keep them open.
    std::unique_lock<std::mutex> lock(mu_);
    grew_.wait_for(lock, std::chrono::milliseconds(20));
  }
  // The streams are complete once the collectors have seen them close.
  std::unique_lock<std::mutex> lock(mu_);
  // The limit starts afresh for this step, and the status is returned even if a stream is still
  // open when it passes.
  grew_.wait_for(lock, limit, [this] { return open_streams_ == 0; });
  return *status_;
}

std::string ChildProcess::out() const {
  std::lock_guard<std::mutex> lock(mu_);
  return out_;
}

std::string ChildProcess::err() const {
  std::lock_guard<std::mutex> lock(mu_);
  return err_;
}

}  // namespace corvex::testing
