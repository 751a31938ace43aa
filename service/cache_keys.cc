/*
 * Builds cache key strings by joining a fixed prefix from entity/names.h with the user id.
 */
#include "service/cache_keys.h"

#include "entity/names.h"

namespace corvex::service {
namespace {

std::string Join(std::string_view prefix, std::string_view user_id) {
  std::string key;
  // Reserving the exact final length lets both appends run without growing the string again.
  key.reserve(prefix.size() + user_id.size());
  key.append(prefix).append(user_id);
  return key;
}

}  // namespace

std::array<std::string, 6> MemberCacheKeys(std::string_view user_id, int day_of_month) {
  namespace cache = entity::cache;
  // The one key with two variable parts: for day 7 and user 42 it ends in 7_42. The separator is
  // added here because Join puts nothing between its parts.
  std::string user_power = Join(cache::kUserPowerPrefix, std::to_string(day_of_month));
  user_power.push_back('_');
  user_power.append(user_id);
  return {
      Join(cache::kBigMemberPowerPrefix, user_id), Join(cache::kBaseInfoPrefix, user_id),
      Join(cache::kMenuPcPrefix, user_id),         Join(cache::kMenuWxPrefix, user_id),
      Join(cache::kMenuAppPrefix, user_id),        std::move(user_power),
  };
}

std::string PowerUserIdKey(std::string_view user_id) {
  return Join(entity::cache::kBigMemberPowerUserIdPrefix, user_id);
}

std::string IndexMessageKey(std::string_view user_id) {
  return Join(entity::cache::kIndexMessagePrefix, user_id);
}

}  // namespace corvex::service
