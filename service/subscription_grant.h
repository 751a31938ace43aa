// The subscription grant ("VIP订阅", "超级订阅"): an order becomes the order
// member's personal subscription in the member document, and a background
// task then gives the member default keyword settings if there are none and
// clears the member's cached data.
//
// Nothing is reported to the caller: failures are logged by the store layers.
// Reads the process-wide handles (entity/stores.h); safe from any thread.
// All three functions suspend the calling task while the document store
// answers; the follow-up's cache deletes run on its own task.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "entity/vip_simple_msg.h"
#include "lib/common/value.h"

namespace corvex::service {

// Decodes the order row's filter, times and user id and calls StartSubVip.
void openPowerVip(const common::Map& order);

// Writes the subscription fields of the member document (grant_documents.h),
// then queues the follow-up task whatever the write did.
void StartSubVip(common::MapRef area, entity::SubvipBuySet buy_set, int64_t start_unix,
                 int64_t end_unix, bool isTrial, std::string userId);

// Gives the member the default keyword settings unless o_vipzv.a_items is a
// list (even an empty one). Nothing for an empty id or a member not found.
void MergeKws(std::string_view userId);

}  // namespace corvex::service
