#include "lib/common/write_all.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <string_view>
#include <thread>

namespace corvex::common {
namespace {

void Ignore(int) {}

// A writer blocked on a small pipe is interrupted again and again by a signal
// whose handler does not restart system calls, so write(2) keeps coming back
// short or with EINTR: every byte must still arrive, once and in order.
TEST(WriteAll, WritesEverythingThroughShortAndInterruptedWrites) {
  struct sigaction action {};
  action.sa_handler = Ignore;  // no SA_RESTART
  sigemptyset(&action.sa_mask);
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  fcntl(fds[1], F_SETPIPE_SZ, 4096);
  std::string sent(1 << 20, '\0');
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('a' + i % 26);

  std::atomic<bool> done{false};
  bool written = false;
  std::thread writer([&] {
    written = WriteAll(fds[1], sent);
    done = true;
    close(fds[1]);  // the reader sees the end, however much came
  });
  std::string received;
  char buffer[1024];
  for (;;) {
    if (!done) pthread_kill(writer.native_handle(), SIGUSR1);
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      EXPECT_EQ(n, 0) << "read failed";
      break;
    }
    received.append(buffer, static_cast<std::size_t>(n));
  }
  writer.join();
  close(fds[0]);
  sigaction(SIGUSR1, &previous, nullptr);

  EXPECT_TRUE(written);
  EXPECT_TRUE(received == sent) << "received " << received.size() << " of " << sent.size()
                                << " bytes, or not in order";
}

TEST(WriteAll, AnswersWhetherEverythingWasWritten) {
  struct Case {
    const char* name;
    int fd;
    std::string_view data;
    bool written;
  };
  const Case cases[] = {
      {"nothing to write needs no descriptor", -1, "", true},
      {"a closed descriptor takes nothing", -1, "line\n", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WriteAll(c.fd, c.data), c.written) << c.name;
  }
}

}  // namespace
}  // namespace corvex::common
