// What callers need to know of the service's methods beyond their messages.
#pragma once

#include <string_view>

namespace corvex::tools {

// Listings only read, so sending one again cannot double anything; grants and
// revocations write.
inline bool IsReadOnly(std::string_view method) {
  return method == "buyProductList" || method == "usePersonList";
}

}  // namespace corvex::tools
