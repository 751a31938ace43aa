/*
 * Assembles the field maps that a grant writes into a member document. The three field builders
 * return bare maps, and SetUpdate wraps such a map into an update the store can apply. Field names
 * come from entity::field.
 */
#include "service/grant_documents.h"

#include <string>
#include <utility>

#include "entity/names.h"
#include "lib/common/convert.h"

namespace corvex::service {

namespace field = entity::field;

common::Map MemberFields(int64_t level, int64_t start_unix, int64_t end_unix) {
  // Dotted names such as o_member_zv.i_wxpush make "$set" change that one subfield and leave its
  // siblings alone.
  return common::Map{
      {std::string(field::kMemberStatus), level},
      {std::string(field::kMemberStartTime), common::Int64{start_unix}},
      {std::string(field::kMemberEndTime), common::Int64{end_unix}},
      {std::string(field::kMainAccount), 1},
      {std::string(field::kMemberWxPush), 1},
  };
}

common::Map SubscriptionFields(const common::MapRef& area, const entity::SubvipBuySet& buy_set,
                               int64_t start_unix, int64_t end_unix, bool is_trial) {
  return common::Map{
      {std::string(field::kVipTrial), -1},
      {std::string(field::kVipArea), area},
      {std::string(field::kVipBuySet), entity::BuySetDocument(buy_set)},
      {std::string(field::kVipStartTime), common::Int64{start_unix}},
      {std::string(field::kVipEndTime), common::Int64{end_unix}},
      {std::string(field::kVipStatus), common::If(is_trial, -2, 2)},
      {std::string(field::kVipExpireTip), 0},
      {std::string(field::kVipBuyerClass), common::List{}},
  };
}

// Holds a value for every setting it names, so applying it to a member with settings of their own
// would overwrite them.
common::Map KeywordDefaults(int64_t now_unix) {
  return common::Map{
      {std::string(field::kVipMatchWay), 1},
      {std::string(field::kVipRateMode), 1},
      {std::string(field::kVipWxPush), 1},
      {std::string(field::kVipAppPush), 1},
      {std::string(field::kVipProjectMatch), 0},
      {std::string(field::kVipInfoType), common::List{}},
      {std::string(field::kVipItems), common::List{}},
      {std::string(field::kVipModifyDate), common::Int64{now_unix}},
  };
}

common::Value SetUpdate(common::Map fields) {
  // Without the "$set" operator MongoDB would take the map as a replacement document rather than
  // as a change to the named fields.
  return common::Map{{std::string(field::kSet), std::move(fields)}};
}

}  // namespace corvex::service
