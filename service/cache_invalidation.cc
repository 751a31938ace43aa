#include "service/cache_invalidation.h"

#include <string>
#include <vector>

#include "entity/names.h"
#include "lib/common/local_time.h"
#include "lib/redis/redis_pool.h"
#include "service/cache_keys.h"

namespace corvex::service {
namespace {

// One key per command: a failure is logged below and ends nothing.
void DeleteKey(std::string key) {
  redis::Del(entity::cache::kPoolCode, std::vector<std::string>{std::move(key)});
}

}  // namespace

void ClearBigVipUserPower(std::string_view userId) {
  for (std::string& key : MemberCacheKeys(userId, common::DayOfMonthNow())) {
    DeleteKey(std::move(key));
  }
}

void RedisDel(std::string_view userId) {
  DeleteKey(PowerUserIdKey(userId));
  ClearBigVipUserPower(userId);
}

}  // namespace corvex::service
