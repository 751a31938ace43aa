/*
 * Fills each id byte from a per-thread random engine, so concurrent calls share no state.
 */
#include "lib/common/testing/object_id.h"

#include <random>

namespace corvex::common::testing {

ObjectId NewObjectId() {
  static thread_local std::mt19937_64 engine{std::random_device{}()};
  ObjectId id;
  for (uint8_t& byte : id.bytes) byte = static_cast<uint8_t>(engine());
  return id;
}

}  // namespace corvex::common::testing
