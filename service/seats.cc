/*
 * Writes seat rows and passes the change on to the entitlement of the order behind them.
 * AddUsePerson and DelUsePerson write the row first, then call addPower or delPower whatever the
 * write did, and answer with the result of the write alone. No transaction joins the steps, so a
 * written seat row stays when the grant or revocation ends early. Without the relational store
 * handle both answer 0 and change nothing.
 */
#include "service/seats.h"

#include <optional>
#include <string>

#include "entity/names.h"
#include "entity/product_type.h"
#include "entity/stores.h"
#include "lib/common/convert.h"
#include "lib/common/local_time.h"
#include "service/membership_grant.h"
#include "service/revocation.h"
#include "service/row_lookup.h"
#include "service/subscription_grant.h"

namespace corvex::service {
namespace {

namespace column = entity::column;
namespace table = entity::table;

// The seat holder list selects status 1, so a removed row stays in the table but drops out of that
// list.
constexpr int kSeatHeld = 1;
constexpr int kSeatRemoved = -1;

AddUsePersonResp Answer(bool written) {
  AddUsePersonResp resp;
  resp.mutable_data()->set_status(written ? 1 : 0);
  return resp;
}

}  // namespace

AddUsePersonResp AddUsePerson(const AddUsePersonReq& req) {
  if (!entity::ZvMysql) return Answer(false);
  mysql::Mysql& db = *entity::ZvMysql;
  const std::string time_str = common::NowText();
  const common::Map pair{
      {std::string(column::kWaitEmpowerId), req.wait_empower_id()},
      {std::string(column::kEntUserId), req.ent_user_id()},
  };

  bool written = false;
  const std::optional<common::Map> seat = db.FindOne(table::kPower, pair, "", "");
  // A row without columns counts as no seat, as in FindOneBy, which does not fit here because it
  // matches a single integer column.
  if (seat && !seat->empty()) {
    // Every row of the pair is held again; its enterprise and creation time stay.
    written = db.Update(table::kPower, pair,
                        common::Map{
                            {std::string(column::kStatus), kSeatHeld},
                            {std::string(column::kUpdateTime), time_str},
                        });
  } else {
    common::Map row{
        {std::string(column::kWaitEmpowerId), req.wait_empower_id()},
        {std::string(column::kEntId), req.entid()},
        {std::string(column::kEntUserId), req.ent_user_id()},
        {std::string(column::kStatus), kSeatHeld},
        {std::string(column::kCreateTime), time_str},
        {std::string(column::kUpdateTime), time_str},
    };
    written = db.Insert(table::kPower, row) > 0;
  }
  addPower(req.wait_empower_id());
  return Answer(written);
}

AddUsePersonResp DelUsePerson(const DelUsePersonReq& req) {
  if (!entity::ZvMysql) return Answer(false);
  const std::string time_str = common::NowText();
  const bool written = entity::ZvMysql->Update(
      table::kPower, common::Map{{std::string(column::kId), req.quorvane_power_id()}},
      common::Map{
          {std::string(column::kStatus), kSeatRemoved},
          {std::string(column::kUpdateTime), time_str},
      });
  // delPower reads this seat row to find the order, so the row has to remain; a deleted one would
  // end the revocation at its first lookup.
  delPower(req.quorvane_power_id());
  return Answer(written);
}

void addPower(int64_t waitEmpowerId) {
  if (!entity::ZvMysql) return;
  mysql::Mysql& db = *entity::ZvMysql;
  const std::optional<common::Map> link =
      FindOneBy(db, table::kOrderLink, column::kWaitEmpowerId, waitEmpowerId);
  if (!link) return;
  const int64_t order_id = common::Int64All(RowValue(*link, column::kOrderId));
  const std::optional<common::Map> order = FindOneBy(db, table::kOrder, column::kId, order_id);
  if (!order) return;
  const std::string product_type = common::ObjToString(RowValue(*order, column::kProductType));
  if (entity::IsSubscriptionProduct(product_type)) {
    // The whole row is handed over because the grant reads its own columns from it, such as the
    // filter, the times and the user id.
    openPowerVip(*order);
  } else if (entity::IsMembershipProduct(product_type)) {
    openPowerBig(*order);
  }
}

}  // namespace corvex::service
