// Clearing a member's cached entitlement data, as the cache server sees it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/common/local_time.h"
#include "service/cache_invalidation.h"
#include "service/cache_keys.h"
#include "tests/support/service_fixture.h"

namespace corvex::service {
namespace {

using testing::NewUserId;
using Commands = std::vector<std::vector<std::string>>;

// Both monitor tests follow one pattern: open the RedisMonitor before the call, act on a fresh
// user id, then collect only the commands that mention that id, so traffic about other members is
// not counted.
class CacheInvalidationTest : public testing::ServiceStoreTest {};

Commands SingleKeyDeletes(const std::vector<std::string>& keys) {
  Commands deletes;
  for (const std::string& key : keys) deletes.push_back({"DEL", key});
  return deletes;
}

// The order of MemberCacheKeys is kept, because the tests compare deletes position by position and
// treat index 5 as the key that depends on the day.
std::vector<std::string> SixKeys(const std::string& user_id, int day) {
  const auto keys = MemberCacheKeys(user_id, day);
  return {keys.begin(), keys.end()};
}

// The commands, when the six keys were built for the day before or after the
// call (a call across midnight may see either).
void ExpectDeletes(const Commands& seen, const std::string& user_id, bool with_user_id_key,
                   int day_before, int day_after) {
  bool matched = false;
  // Both days are tried and the result is judged once after the loop, so a mismatch for one day is
  // no failure while the other fits. When the days are equal, the same comparison simply runs
  // twice.
  for (const int day : {day_before, day_after}) {
    std::vector<std::string> keys;
    // The user id key has to come first: RedisDel is expected to send it ahead of the six, giving
    // 1 + 6 = 7 deletes, while ClearBigVipUserPower leaves it out.
    if (with_user_id_key) keys.push_back(PowerUserIdKey(user_id));
    for (std::string& key : SixKeys(user_id, day)) keys.push_back(std::move(key));
    matched = matched || seen == SingleKeyDeletes(keys);
  }
  EXPECT_TRUE(matched) << "unexpected commands for " << user_id << " (" << seen.size() << ")";
}

TEST_F(CacheInvalidationTest, RedisDelSendsSevenSingleKeyDeletesInOrder) {
  testing::RedisMonitor monitor;
  const std::string user_id = NewUserId();
  const int day_before = common::DayOfMonthNow();
  RedisDel(user_id);
  const int day_after = common::DayOfMonthNow();
  const Commands seen = monitor.CollectMentioning(user_id);
  ASSERT_EQ(seen.size(), 7u);
  ExpectDeletes(seen, user_id, true, day_before, day_after);
}

TEST_F(CacheInvalidationTest, ClearBigVipUserPowerSendsSixSingleKeyDeletesInOrder) {
  testing::RedisMonitor monitor;
  const std::string user_id = NewUserId();
  const int day_before = common::DayOfMonthNow();
  ClearBigVipUserPower(user_id);
  const int day_after = common::DayOfMonthNow();
  const Commands seen = monitor.CollectMentioning(user_id);
  ASSERT_EQ(seen.size(), 6u);
  ExpectDeletes(seen, user_id, false, day_before, day_after);
  // The day part has no leading zero.
  EXPECT_EQ(seen[5][1].find("zv_userpowerredis_10000_0"), std::string::npos);
}

TEST_F(CacheInvalidationTest, TheMembersKeysAreGoneAndOtherDaysStay) {
  testing::RedisAdmin cache;
  const std::string user_id = NewUserId();
  const int today = common::DayOfMonthNow();
  // Gives a day from 1 to 28 that is never today: 5 becomes 6, 28 becomes 1, and 31 becomes 4 (31
  // % 28 = 3, plus 1).
  const int other_day = today % 28 + 1;
  std::vector<std::string> keys = SixKeys(user_id, today);
  // Appended after the six, so keys[5] below is still the key built from today's date.
  keys.push_back(PowerUserIdKey(user_id));
  const std::string other_day_key = MemberCacheKeys(user_id, other_day)[5];
  for (const std::string& key : keys) cache.Set(key, "cached");
  cache.Set(other_day_key, "cached");

  RedisDel(user_id);

  for (const std::string& key : keys) {
    // A call across midnight leaves today's sixth key; tolerate only that.
    if (key == keys[5] && common::DayOfMonthNow() != today) continue;
    EXPECT_FALSE(cache.Exists(key)) << key;
  }
  EXPECT_TRUE(cache.Exists(other_day_key));
}

TEST_F(CacheInvalidationTest, WithTheCacheServerDownEveryKeyFailsOnItsOwnAndTheCallReturns) {
  const testing::UnusedPort down;
  testing::UseCacheServer(down.Address());
  testing::LogCapture log;
  RedisDel(NewUserId());
  // The capture keeps counting across both calls, so the second figure is found by subtracting
  // this one: 13 lines in total minus 7 leaves 6.
  const int failures = log.CountStartingWith("redisutil-DELError");
  ClearBigVipUserPower(NewUserId());
  const int more_failures = log.CountStartingWith("redisutil-DELError") - failures;
  // Restored before the expectations, with no ASSERT on the way that could return early, so later
  // tests get the real cache server back.
  testing::UseCacheServer(testing::RealCacheServer());
  EXPECT_EQ(failures, 7);
  EXPECT_EQ(more_failures, 6);
}

}  // namespace
}  // namespace corvex::service
