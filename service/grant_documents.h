// The member-document fields that the grants write, as "$set" maps. Times are
// Unix seconds and always stored as 64-bit integers; the other integers are
// plain (stored as 32-bit when they fit).
//
// Pure, never waits; safe from any thread.
#pragma once

#include <cstdint>

#include "entity/vip_simple_msg.h"
#include "lib/common/value.h"

namespace corvex::service {

// Membership: level as i_member_status, the period, i_mainaccount 1 and
// o_member_zv.i_wxpush 1.
common::Map MemberFields(int64_t level, int64_t start_unix, int64_t end_unix);

// Subscription: the area and purchase set under o_vipzv, the period,
// i_vip_status -2 for a subscription that starts later (is_trial) else 2, and
// the fixed o_vipzv.i_trial -1, i_vip_expire_tip 0 and an empty
// o_vipzv.a_buyerclass.
common::Map SubscriptionFields(const common::MapRef& area, const entity::SubvipBuySet& buy_set,
                               int64_t start_unix, int64_t end_unix, bool is_trial);

// The default keyword-push settings of a member who has none.
common::Map KeywordDefaults(int64_t now_unix);

// {"$set": fields}.
common::Value SetUpdate(common::Map fields);

}  // namespace corvex::service
