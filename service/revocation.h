// Power revocation: when a seat is removed, the entitlement of its purchased
// product's order is switched off in the order member's document (status -2)
// and the member's cached data is cleared. Times, settings and service rows
// stay as they are.
//
// Reports nothing; a lookup that finds nothing (or fails) ends it quietly.
// Requires the process-wide handles (entity/stores.h); safe from any thread.
// Suspends the calling task while the relational store, the document store
// and the cache answer.
#pragma once

#include <cstdint>

namespace corvex::service {

// Follows the seat to its order and revokes by the order's product type.
void delPower(int64_t quorvanePowerId);

}  // namespace corvex::service
