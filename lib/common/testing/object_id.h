// Fresh object ids for test documents and test members, so that test
// processes running side by side never meet each other's data.
#pragma once

#include "lib/common/value.h"

namespace corvex::common::testing {

// A random object id (96 random bits). Safe to call from any thread.
ObjectId NewObjectId();

}  // namespace corvex::common::testing
