#include "service/subscription_grant.h"

#include <memory>
#include <utility>
#include <vector>

#include "entity/names.h"
#include "entity/stores.h"
#include "lib/common/convert.h"
#include "lib/common/local_time.h"
#include "lib/redis/redis_pool.h"
#include "service/background_tasks.h"
#include "service/cache_invalidation.h"
#include "service/cache_keys.h"
#include "service/grant_documents.h"
#include "service/row_lookup.h"

namespace corvex::service {
namespace {

namespace column = entity::column;
namespace field = entity::field;

// The follow-up of one grant; each step runs whatever the one before did.
void FollowUpGrant(const std::string& user_id) {
  MergeKws(user_id);
  redis::Del(entity::cache::kPoolCode, std::vector<std::string>{IndexMessageKey(user_id)});
  ClearBigVipUserPower(user_id);
}

}  // namespace

void openPowerVip(const common::Map& order) {
  const entity::VipSimpleMsg filter =
      entity::DecodeVipSimpleMsg(common::ObjToString(RowValue(order, column::kFilter)));
  const int64_t start =
      common::ParseLocalTime(common::ObjToString(RowValue(order, column::kVipStartTime)));
  const int64_t end =
      common::ParseLocalTime(common::ObjToString(RowValue(order, column::kVipEndTime)));
  std::string user_id = common::ObjToString(RowValue(order, column::kUserId));
  const bool is_trial = common::NowUnix() < start;

  // A filter without "area" or without "newBuyset" still grants: the paid
  // period is the entitlement, and the platform's readers treat the area and
  // the purchase set as optional settings. The member gets an empty area
  // document and a purchase set of zeros with newcitys null ("no city list"),
  // which is what an order for no particular region looks like, instead of
  // paying for a subscription that never starts.
  common::MapRef area = filter.Area ? filter.Area : std::make_shared<common::Map>();
  entity::SubvipBuySet buy_set = filter.NewBuyset.value_or(entity::SubvipBuySet{});
  StartSubVip(std::move(area), std::move(buy_set), start, end, is_trial, std::move(user_id));
}

void StartSubVip(common::MapRef area, entity::SubvipBuySet buy_set, int64_t start_unix,
                 int64_t end_unix, bool isTrial, std::string userId) {
  if (entity::Mgo) {
    entity::Mgo->UpdateById(
        field::kUserCollection, userId,
        SetUpdate(SubscriptionFields(area, buy_set, start_unix, end_unix, isTrial)));
  }
  std::string label = userId;
  RunInBackground(std::move(label), [user_id = std::move(userId)] { FollowUpGrant(user_id); });
}

void MergeKws(std::string_view userId) {
  if (userId.empty() || !entity::Mgo) return;
  const auto [member, ok] = entity::Mgo->FindById(field::kUserCollection, userId,
                                                  common::Value(field::kKeywordProjection));
  if (!ok || !member || member->empty()) return;
  const common::Value& vip = common::Lookup(member, field::kVipObject);
  if (const common::MapRef* settings = vip.map_if()) {
    if (common::Lookup(*settings, field::kVipItemsMember).list_if() != nullptr) return;
  }
  entity::Mgo->UpdateById(field::kUserCollection, std::string(userId),
                          SetUpdate(KeywordDefaults(common::NowUnix())));
}

}  // namespace corvex::service
