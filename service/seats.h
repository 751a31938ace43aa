// Seat assignment and removal (addUsePerson, delUsePerson): a seat row of a
// purchased product and enterprise member is written, then the entitlement of
// the product's order is granted or revoked for the order's member.
//
// Each operation takes its request and returns a new response whose data
// status is 1 when the statement on the seat row ran and 0 when it failed;
// what the grant or revocation did never shows. Requests are not validated:
// every value travels as a bound parameter. Requires the process-wide handles
// (entity/stores.h); safe from any thread. All three functions suspend the
// calling task while the stores answer (the grants and revocation wait on the
// relational store, the document store and the cache).
#pragma once

#include <cstdint>

#include "rpc/pb/corvex.pb.h"

namespace corvex::service {

// Re-activates the pair's seat row (any status) or inserts one, then grants.
AddUsePersonResp AddUsePerson(const AddUsePersonReq& req);

// Marks the seat removed (-1), then revokes. A seat id that does not exist is
// answered with 1: the update ran.
AddUsePersonResp DelUsePerson(const DelUsePersonReq& req);

// Follows the purchased product to its order and hands the order row to the
// grant of its product type; other types grant nothing.
void addPower(int64_t waitEmpowerId);

}  // namespace corvex::service
