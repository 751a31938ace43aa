// The cache keys under which the platform keeps a member's entitlement data.
// Pure, never waits; safe from any thread.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace corvex::service {

// The six keys of a member, in the order they are deleted:
// bigmember_power_3_<id>, baseinfo_<id>, the PC, WX and APP desktop menus, and
// zv_userpowerredis_10000_<day>_<id> with the day of the month (1 to 31) in
// decimal without leading zeros. The user id goes in unchanged, even empty.
std::array<std::string, 6> MemberCacheKeys(std::string_view user_id, int day_of_month);

// "bigmember_power_3_userid" followed directly by the user id.
std::string PowerUserIdKey(std::string_view user_id);

// "pl_indexMessage_" followed directly by the user id.
std::string IndexMessageKey(std::string_view user_id);

}  // namespace corvex::service
