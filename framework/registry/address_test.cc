#include "framework/registry/address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdlib>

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

TEST(PublishedAddressTest, PrefersPodIpThenMachineAddress) {
  ASSERT_EQ(setenv("POD_IP", "10.9.8.7", 1), 0);
  EXPECT_EQ(PublishedAddress("0.0.0.0:8080"), "10.9.8.7:8080");
  EXPECT_EQ(PublishedAddress("192.168.1.5:8080"), "192.168.1.5:8080");

  ASSERT_EQ(setenv("POD_IP", "", 1), 0);
  const std::string machine = InternalIPv4();
  in_addr parsed{};
  EXPECT_EQ(inet_pton(AF_INET, machine.c_str(), &parsed), 1) << machine;
  EXPECT_EQ(PublishedAddress(":8080"), machine + ":8080");
  unsetenv("POD_IP");
}

}  // namespace
}  // namespace corvex::framework::registry
