// Deleting a member's cached entitlement data after a grant or a revocation,
// so that the platform's other services read the new state.
//
// Every key goes in a delete of its own on the pool "newother"; a failed
// delete is logged by the cache layer and the next key is still deleted. The
// caller learns nothing of the outcome. Stateless; safe from any thread.
// Both functions suspend the calling task while the cache answers each delete
// (lib/redis/redis_pool.h).
#pragma once

#include <string_view>

namespace corvex::service {

// Deletes the member's six keys (cache_keys.h), reading the day once.
void ClearBigVipUserPower(std::string_view userId);

// Deletes "bigmember_power_3_userid<id>", then the six keys as
// ClearBigVipUserPower does.
void RedisDel(std::string_view userId);

}  // namespace corvex::service
