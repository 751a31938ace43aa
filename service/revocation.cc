/*
 * Walks from a seat row over the purchased product to its order, each lookup after the first
 * taking its key from the row found before. The order's product type then picks which status field
 * of the member document is set and which cached data is cleared. The document is written before
 * the caches are cleared; in the reverse order, a read between the two steps could cache the old
 * status again.
 */
#include "service/revocation.h"

#include <optional>
#include <string>

#include "entity/names.h"
#include "entity/product_type.h"
#include "entity/stores.h"
#include "lib/common/convert.h"
#include "service/cache_invalidation.h"
#include "service/grant_documents.h"
#include "service/row_lookup.h"

namespace corvex::service {
namespace {

namespace column = entity::column;
namespace field = entity::field;
namespace table = entity::table;

constexpr int kRevokedStatus = -2;

void SetMemberStatus(const std::string& user_id, std::string_view status_field) {
  if (!entity::Mgo) return;
  // The outcome is not looked at: the caches are cleared either way.
  entity::Mgo->UpdateById(field::kUserCollection, user_id,
                          SetUpdate(common::Map{{std::string(status_field), kRevokedStatus}}));
}

}  // namespace

void delPower(int64_t quorvanePowerId) {
  if (!entity::ZvMysql) return;
  mysql::Mysql& db = *entity::ZvMysql;
  // The seat is looked up by id alone, so a row that DelUsePerson has already marked removed is
  // still found.
  const std::optional<common::Map> seat =
      FindOneBy(db, table::kPower, column::kId, quorvanePowerId);
  if (!seat) return;
  const int64_t wait_empower_id = common::Int64All(RowValue(*seat, column::kWaitEmpowerId));
  const std::optional<common::Map> link =
      FindOneBy(db, table::kOrderLink, column::kWaitEmpowerId, wait_empower_id);
  if (!link) return;
  const int64_t order_id = common::Int64All(RowValue(*link, column::kOrderId));
  const std::optional<common::Map> order = FindOneBy(db, table::kOrder, column::kId, order_id);
  if (!order) return;

  const std::string product_type = common::ObjToString(RowValue(*order, column::kProductType));
  const std::string user_id = common::ObjToString(RowValue(*order, column::kUserId));
  // addPower chooses by the same two tests in the same order; a type that passes neither changes
  // nothing here.
  if (entity::IsSubscriptionProduct(product_type)) {
    SetMemberStatus(user_id, field::kVipStatus);
    ClearBigVipUserPower(user_id);
  } else if (entity::IsMembershipProduct(product_type)) {
    SetMemberStatus(user_id, field::kMemberStatus);
    RedisDel(user_id);
    ClearBigVipUserPower(user_id);
  }
}

}  // namespace corvex::service
