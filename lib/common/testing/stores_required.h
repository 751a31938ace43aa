// Tests that need the test stores skip when the CORVEX_TEST_* variables do not
// name them, so that a developer without stores can still run the rest. Where
// the stores are meant to be there (make test sets CORVEX_REQUIRE_STORES=1),
// a missing store fails the test instead: a suite must never pass by skipping.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace corvex::common::testing {

// Whether CORVEX_REQUIRE_STORES is set to anything but "" or "0".
inline bool StoresRequired() {
  const char* value = std::getenv("CORVEX_REQUIRE_STORES");
  return value != nullptr && std::string_view(value) != "" && std::string_view(value) != "0";
}

// `why`, after recording a fatal failure at file:line when the stores are
// required: fatal, so that a fixture's SetUp that stops here keeps the test
// body from running without its store.
inline std::string MissingStore(std::string_view why, const char* file, int line) {
  if (StoresRequired()) {
    [&] { GTEST_FAIL_AT(file, line) << "CORVEX_REQUIRE_STORES is set, but " << why; }();
  }
  return std::string(why);
}

}  // namespace corvex::common::testing

// Skips the running test for a missing store; with the stores required, the
// recorded failure makes it fail. Usable wherever GTEST_SKIP() is.
#define CORVEX_SKIP_WITHOUT_STORES(why) \
  GTEST_SKIP() << ::corvex::common::testing::MissingStore(why, __FILE__, __LINE__)
