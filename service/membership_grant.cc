/*
 * Applies a membership order: it updates the member document, then writes one service row per
 * listed service, then clears the member's cached data. openPowerBig reads the order and picks the
 * service list, either from a bundle or from the order itself. GrantServices walks that list and
 * GrantService updates or inserts each row, using the parent map from GetServerPid to find the
 * service the row is kept under. Nothing is returned to the caller; failures show only as log
 * lines.
 */
#include "service/membership_grant.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "entity/names.h"
#include "entity/stores.h"
#include "lib/common/convert.h"
#include "lib/common/line_logger.h"
#include "lib/common/local_time.h"
#include "service/cache_invalidation.h"
#include "service/grant_documents.h"
#include "service/row_lookup.h"
#include "service/statements.h"

namespace corvex::service {
namespace {

namespace column = entity::column;
namespace table = entity::table;

// What every service row of one order shares.
struct Membership {
  std::string user_id;
  // Taken from the order's pay cycle and passed to GrantedCount together with the catalogue
  // counts.
  int64_t months = 0;
  std::string start_text;
  std::string end_text;
  // 1 while the period still lies in the future, 0 once it has begun.
  int64_t status = 0;
  // Loaded once per order so that each entry resolves its parent without another query.
  ParentMap parents;
};

// The two failures are kept apart because GrantServices logs a different message for each.
enum class RowOutcome { kWritten, kUpdateFailed, kInsertFailed };

// No value when the catalogue row is not found; GrantedCount is then called without counts.
std::optional<ServiceCounts> CatalogueCounts(mysql::Mysql& db, int64_t listed_id) {
  const std::optional<common::Map> service = FindOneBy(db, table::kService, column::kId, listed_id);
  if (!service) return std::nullopt;
  return ServiceCounts{
      .per_month = common::IntAll(RowValue(*service, column::kCountMonth)),
      .per_year = common::IntAll(RowValue(*service, column::kCountYear)),
  };
}

// Creates or extends the member's row of one listed service.
RowOutcome GrantService(mysql::Mysql& db, const Membership& membership, std::string_view entry,
                        bool from_bundle) {
  ServiceRowGrant grant;
  // Two ids are in play: the catalogue counts are read under the listed id, while the member's row
  // is looked up under the effective id. Swapping them would read the counts or the row of another
  // service when the two differ.
  grant.listed_id = ListedServiceId(entry);
  grant.effective_id = EffectiveServiceId(grant.listed_id, membership.parents);
  grant.user_id = membership.user_id;
  grant.count =
      GrantedCount(grant.effective_id, membership.months, CatalogueCounts(db, grant.listed_id));
  grant.start_text = membership.start_text;
  grant.end_text = membership.end_text;
  grant.status = membership.status;

  // Decides between update and insert: only a non-empty result takes the update path.
  const std::optional<std::vector<common::Map>> live =
      db.SelectBySql(kServiceUserLookupStatement, {grant.effective_id, grant.user_id});
  if (live && !live->empty()) {
    // The choice of statement decides how the count reaches the existing row, and depends on both
    // the bundle flag and the effective service. Both statements take the same arguments, so their
    // parameters must stay in step with ServiceRowUpdateArgs.
    const std::string_view statement = PutsCountInPlace(from_bundle, grant.effective_id)
                                           ? kServiceUserPutInPlaceStatement
                                           : kServiceUserAddStatement;
    // Only a negative result is a failure; an update that reports 0 rows counts as written.
    if (db.UpdateOrDeleteBySql(statement, ServiceRowUpdateArgs(grant, common::NowText())) < 0) {
      return RowOutcome::kUpdateFailed;
    }
    return RowOutcome::kWritten;
  }
  common::Map row = ServiceRowInsert(grant, common::NowText());
  // An insert must report a positive value, so 0 is a failure here, unlike in the update above.
  if (db.Insert(table::kServiceUser, row) <= 0) return RowOutcome::kInsertFailed;
  common::Println("用户服务表插入成功", grant.user_id);
  return RowOutcome::kWritten;
}

// Grants the listed services in order; false when a row failed, which ends
// the grant. The bundle form names the member in its failure lines.
bool GrantServices(mysql::Mysql& db, const Membership& membership, std::string_view list,
                   bool from_bundle) {
  for (std::string_view entry : SplitServiceList(list)) {
    const RowOutcome outcome = GrantService(db, membership, entry, from_bundle);
    if (outcome == RowOutcome::kWritten) continue;
    const std::string_view message =
        outcome == RowOutcome::kUpdateFailed ? "新建服务-更新服务表出错" : "用户服务表插入失败";
    if (from_bundle) {
      common::Println(message, membership.user_id);
    } else {
      common::Println(message);
    }
    // Later entries are not tried, and the rows written for earlier entries stay.
    return false;
  }
  return true;
}

}  // namespace

// Maps service id to parent id for catalogue rows with service status 0. The map is empty when the
// handle is missing or the query fails.
ParentMap GetServerPid() {
  ParentMap parents;
  if (!entity::ZvMysql) return parents;
  const std::optional<std::vector<common::Map>> services =
      entity::ZvMysql->Find(table::kService, common::Map{{std::string(column::kServiceStatus), 0}},
                            kServiceParentFields, "", 0, 0);
  if (!services) return parents;
  for (const common::Map& service : *services) {
    const common::Value& parent = RowValue(service, column::kParentId);
    // A service without a parent gets no entry, which keeps it distinct from one whose parent id
    // is recorded.
    if (parent.is_null()) continue;
    parents.insert_or_assign(common::IntAll(RowValue(service, column::kId)),
                             common::IntAll(parent));
  }
  return parents;
}

void openPowerBig(const common::Map& order) {
  if (!entity::ZvMysql) return;
  mysql::Mysql& db = *entity::ZvMysql;
  const common::MapRef filter = common::ObjToMap(RowValue(order, column::kFilter));
  // The order's times are parsed into Unix seconds once; the member document stores these numbers
  // and the service rows store text formatted from them, so both describe the same period.
  const int64_t start =
      common::ParseLocalTime(common::ObjToString(RowValue(order, column::kVipStartTime)));
  const int64_t end =
      common::ParseLocalTime(common::ObjToString(RowValue(order, column::kVipEndTime)));

  Membership membership;
  membership.user_id = common::ObjToString(RowValue(order, column::kUserId));
  const int64_t level = common::IntAll(common::Lookup(filter, entity::filter::kLevel));
  const int64_t combo_id = common::IntAll(common::Lookup(filter, entity::filter::kComboId));
  membership.months = common::IntAll(common::Lookup(filter, entity::filter::kPayCycle));
  const std::string servers =
      common::ObjToString(common::Lookup(filter, entity::filter::kServersId));
  membership.parents = GetServerPid();
  // With a start of 1000, a clock at 999 gives 1 and a clock at 1000 gives 0.
  membership.status = common::NowUnix() < start ? 1 : 0;
  membership.start_text = common::FormatLocalTime(start);
  membership.end_text = common::FormatLocalTime(end);

  // A missing document store counts as a failed update. Either way the failure is only logged and
  // the service rows are still granted.
  const bool member_written =
      entity::Mgo && entity::Mgo->UpdateById(entity::field::kUserCollection, membership.user_id,
                                             SetUpdate(MemberFields(level, start, end)));
  if (!member_written) common::Println("大会员创建订单user表大会员状态更新失败");

  // A non-zero bundle id makes the bundle's own service list count; the list in the order's filter
  // is then not used.
  if (combo_id != 0) {
    const std::optional<common::Map> combo = FindOneBy(db, table::kCombo, column::kId, combo_id);
    if (!combo) {
      common::Println("未找到此套餐");
      return;
    }
    // Bundles leave the member's cached data as it is.
    GrantServices(db, membership, common::ObjToString(RowValue(*combo, column::kServers)), true);
    return;
  }
  // The cache is cleared only after every listed service is written, so that a reader refilling it
  // finds the new rows.
  if (!GrantServices(db, membership, servers, false)) return;
  RedisDel(membership.user_id);
  ClearBigVipUserPower(membership.user_id);
}

}  // namespace corvex::service
