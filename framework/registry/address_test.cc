/*
 * Tests host replacement with fixed inputs and the interface lookup against the machine it runs
 * on. Since the machine's addresses are not known beforehand, they are listed a second way through
 * ioctl, and the result must be one of them. The case without any interface is made in a child
 * process with its own network namespace, which sends its answer back through a pipe.
 */
#include "framework/registry/address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace corvex::framework::registry {
namespace {

TEST(ReplaceAnyHostTest, ReplacesOnlyTheWildcardHost) {
  struct Case {
    const char* listen_on;
    const char* want;
  };
  const Case cases[] = {
      {":8080", "10.1.2.3:8080"},           {"0.0.0.0:8080", "10.1.2.3:8080"},
      {"127.0.0.1:8080", "127.0.0.1:8080"}, {"svc.internal:9000", "svc.internal:9000"},
      {"0.0.0.1:8080", "0.0.0.1:8080"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReplaceAnyHost(c.listen_on, "10.1.2.3"), c.want) << c.listen_on;
  }
}

// The machine's non-loopback IPv4 addresses as SIOCGIFCONF lists them: another
// road to the interfaces than the one the code under test takes.
std::set<std::string> NonLoopbackAddresses() {
  std::set<std::string> found;
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return found;
  std::vector<ifreq> requests(64);
  ifconf conf{};
  conf.ifc_len = static_cast<int>(requests.size() * sizeof(ifreq));
  conf.ifc_req = requests.data();
  if (ioctl(fd, SIOCGIFCONF, &conf) == 0) {
    // The kernel sets `ifc_len` to the bytes it filled in, so this counts the entries returned, at
    // most 64.
    for (size_t i = 0; i < conf.ifc_len / sizeof(ifreq); ++i) {
      // Works on a copy because the flags share a union with the address; asking in place would
      // overwrite the address read below.
      ifreq flags = requests[i];
      if (ioctl(fd, SIOCGIFFLAGS, &flags) != 0 || (flags.ifr_flags & IFF_LOOPBACK) != 0) continue;
      const auto* in = reinterpret_cast<const sockaddr_in*>(&requests[i].ifr_addr);
      char text[INET_ADDRSTRLEN];
      if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) found.insert(text);
    }
  }
  close(fd);
  return found;
}

// InternalIPv4() as seen from a network namespace of its own, where only the
// loopback interface exists; nothing when namespaces are not allowed here.
std::optional<std::string> InternalIPv4WithoutInterfaces() {
  int out[2];
  if (pipe(out) != 0) return std::nullopt;
  // The namespace change cannot be undone simply in the test process, so a child makes it and
  // exits.
  const pid_t child = fork();
  if (child == 0) {
    close(out[0]);
    // A new network namespace alone needs privilege; the second try adds a user namespace, which
    // may allow it to an ordinary user.
    if (unshare(CLONE_NEWNET) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) _exit(1);
    const std::string address = InternalIPv4();
    // `_exit` keeps the child from running the exit handlers and flushing the buffers it inherited
    // from the test process.
    _exit(write(out[1], address.data(), address.size()) == static_cast<ssize_t>(address.size())
              ? 0
              : 1);
  }
  // While the parent holds a write end open, the read loop below would never see the end of the
  // data.
  close(out[1]);
  std::string address;
  char buffer[64];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) address.append(buffer, n);
  close(out[0]);
  int status = 0;
  // A failed fork is tested first, since waitpid with -1 would wait for whichever child there is.
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    return std::nullopt;
  }
  return address;
}

TEST(InternalIPv4Test, IsOneOfTheMachinesOwnAddresses) {
  const std::set<std::string> own = NonLoopbackAddresses();
  const std::string machine = InternalIPv4();
  if (own.empty()) {
    EXPECT_EQ(machine, "127.0.0.1");
  } else {
    // Interface order can differ between the two listings, so only membership is checked.
    EXPECT_EQ(own.count(machine), 1u) << machine << " is not an address of this machine";
  }
}

TEST(InternalIPv4Test, FallsBackToLoopbackWithoutInterfaces) {
  const std::optional<std::string> isolated = InternalIPv4WithoutInterfaces();
  if (!isolated) GTEST_SKIP() << "no network namespace can be made here";
  EXPECT_EQ(*isolated, "127.0.0.1");
}

TEST(PublishedAddressTest, PrefersPodIpThenMachineAddress) {
  ASSERT_EQ(setenv("POD_IP", "10.9.8.7", 1), 0);
  EXPECT_EQ(PublishedAddress("0.0.0.0:8080"), "10.9.8.7:8080");
  EXPECT_EQ(PublishedAddress("192.168.1.5:8080"), "192.168.1.5:8080");

  // An empty POD_IP must count as unset and lead to the machine's address.
  ASSERT_EQ(setenv("POD_IP", "", 1), 0);
  const std::set<std::string> own = NonLoopbackAddresses();
  const std::string published = PublishedAddress(":8080");
  ASSERT_TRUE(published.ends_with(":8080")) << published;
  // Cuts the five characters of ":8080".
  const std::string host = published.substr(0, published.size() - 5);
  if (own.empty()) {
    EXPECT_EQ(host, "127.0.0.1");
  } else {
    EXPECT_EQ(own.count(host), 1u) << published << " names no address of this machine";
  }
  unsetenv("POD_IP");
}

}  // namespace
}  // namespace corvex::framework::registry
