// The membership grant ("大会员"): an order becomes the order member's
// membership in the member document, and one usage allowance per service of
// the order's bundle ("comboId") or service list ("serversId") in
// bigmember_service_user. Rules without a store are in membership_rules.h.
//
// Nothing is reported to the caller; each failure is a log line, and a failed
// service row stops the grant with the rows before it left in place. Requires
// the process-wide handles (entity/stores.h); safe from any thread.
// Both functions suspend the calling task while the stores answer:
// openPowerBig on the relational store, the document store and the cache,
// GetServerPid on the relational store.
#pragma once

#include "lib/common/value.h"
#include "service/membership_rules.h"

namespace corvex::service {

// Grants the membership of one order row (dataexport_order).
void openPowerBig(const common::Map& order);

// Parent of every service in use that has one (i_pid not NULL); empty when
// the read fails.
ParentMap GetServerPid();

}  // namespace corvex::service
