/*
 * Checks BuildClientUri through libmongoc's own getters, so the tests see what the client would
 * use rather than the text that was assembled. One table covers which host lists are accepted and
 * how they split, the other covers options, pool size, credentials and replica set. Both depend on
 * kMongocReady, whose initialiser runs mongoc_init before any test starts.
 */
#include "lib/mongodb/client_uri.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvex::mongodb {
namespace {

// libmongoc wants its global set-up before URIs are parsed.
const bool kMongocReady = (mongoc_init(), true);

// Walks libmongoc's linked list in its own order. The nodes belong to the URI, so the texts are
// copied out and the result may outlive it.
std::vector<std::string> Hosts(const mongoc_uri_t* uri) {
  std::vector<std::string> hosts;
  for (const mongoc_host_list_t* h = mongoc_uri_get_hosts(uri); h != nullptr; h = h->next) {
    hosts.push_back(h->host_and_port);
  }
  return hosts;
}

TEST(ClientUriTest, HostListIsSplitAtCommasAndUsedAsItIs) {
  ASSERT_TRUE(kMongocReady);
  struct HostCase {
    const char* hosts;
    std::vector<std::string> parsed;  // empty: the URI is refused
  };
  // The refused rows fail in two ways: empty entries and the non-numeric port are left to
  // libmongoc's parser, while those with / ? or @ are stopped before any parsing.
  const HostCase cases[] = {
      {"127.0.0.1:27017", {"127.0.0.1:27017"}},
      {"a:1,b:2", {"a:1", "b:2"}},
      {"[::1]:27017", {"[::1]:27017"}},
      {"", {}},
      {"a:1,,b:2", {}},
      {"a:1,", {}},
      {"host:port", {}},
      {"a:1/admin", {}},
      {"a:1?replicaSet=x", {}},
      {"user@a:1", {}},
  };
  for (const HostCase& c : cases) {
    SCOPED_TRACE(c.hosts);
    std::string error;
    UriPtr uri = BuildClientUri({.hosts = c.hosts}, &error);
    // An empty list can stand for refusal because an accepted URI has at least one host.
    if (c.parsed.empty()) {
      EXPECT_EQ(uri, nullptr);
      EXPECT_FALSE(error.empty());
    } else {
      ASSERT_NE(uri, nullptr) << error;
      EXPECT_EQ(Hosts(uri.get()), c.parsed);
    }
  }
}

TEST(ClientUriTest, OptionsAndCredentialsGoInThroughSetters) {
  struct OptionCase {
    const char* name;
    ClientSettings settings;
    int32_t pool_size;
    const char* user;  // nullptr: no credentials
    const char* repl_set;
  };
  // The expected pool size is given apart from the setting because the two can differ: a setting
  // of 0 must arrive as 1. The half-filled credential rows expect neither a user name nor a
  // password in the URI.
  const OptionCase cases[] = {
      {"plain", {.hosts = "h:1", .max_pool_size = 50}, 50, nullptr, nullptr},
      {"size below 1 is 1", {.hosts = "h:1", .max_pool_size = 0}, 1, nullptr, nullptr},
      {"credentials",
       {.hosts = "h:1", .max_pool_size = 5, .user_name = "svc", .password = "p@ss/w?rd"},
       5,
       "svc",
       nullptr},
      {"user without password",
       {.hosts = "h:1", .max_pool_size = 5, .user_name = "svc"},
       5,
       nullptr,
       nullptr},
      {"password without user",
       {.hosts = "h:1", .max_pool_size = 5, .password = "secret"},
       5,
       nullptr,
       nullptr},
      {"replica set",
       {.hosts = "h:1,h:2", .max_pool_size = 5, .repl_set = "rs0"},
       5,
       nullptr,
       "rs0"},
  };
  for (const OptionCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    UriPtr uri = BuildClientUri(c.settings, &error);
    ASSERT_NE(uri, nullptr) << error;
    const mongoc_uri_t* u = uri.get();
    // The fallback of 0 differs from each expected number, so an option that was never set fails
    // here instead of passing by its default.
    EXPECT_EQ(mongoc_uri_get_option_as_int32(u, MONGOC_URI_CONNECTTIMEOUTMS, 0), 3000);
    EXPECT_EQ(mongoc_uri_get_option_as_int32(u, MONGOC_URI_MAXIDLETIMEMS, 0), 7200000);
    EXPECT_EQ(mongoc_uri_get_option_as_int32(u, MONGOC_URI_MAXPOOLSIZE, 0), c.pool_size);
    if (c.user == nullptr) {
      EXPECT_EQ(mongoc_uri_get_username(u), nullptr);
      EXPECT_EQ(mongoc_uri_get_password(u), nullptr);
    } else {
      EXPECT_STREQ(mongoc_uri_get_username(u), c.user);
      // Using data() as a C string works because the views in this table are made from literals,
      // which end in NUL.
      EXPECT_STREQ(mongoc_uri_get_password(u), c.settings.password.data());
    }
    // The URI text is what ends up in logs and parse errors: no password there.
    if (!c.settings.password.empty()) {
      EXPECT_EQ(std::string(mongoc_uri_get_string(u)).find(c.settings.password), std::string::npos);
    }
    // Without a replica set, directConnection must be absent and not merely false, so its presence
    // is tested apart from its value.
    if (c.repl_set == nullptr) {
      EXPECT_EQ(mongoc_uri_get_replica_set(u), nullptr);
      EXPECT_FALSE(mongoc_uri_has_option(u, MONGOC_URI_DIRECTCONNECTION));
    } else {
      EXPECT_STREQ(mongoc_uri_get_replica_set(u), c.repl_set);
      ASSERT_TRUE(mongoc_uri_has_option(u, MONGOC_URI_DIRECTCONNECTION));
      // The fallback is true, the opposite of the expected value, so only a stored false can pass.
      EXPECT_FALSE(mongoc_uri_get_option_as_bool(u, MONGOC_URI_DIRECTCONNECTION, true));
    }
  }
}

}  // namespace
}  // namespace corvex::mongodb
