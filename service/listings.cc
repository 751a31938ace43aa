/*
 * Answers the two listings by running one relational query each and copying the rows, in the order
 * returned, into the response message. Both functions follow the same path: check the handle,
 * query, then convert column by column. The conversions absorb NULL values, so a row always yields
 * an entry.
 */
#include "service/listings.h"

#include <optional>
#include <string>
#include <vector>

#include "entity/names.h"
#include "entity/stores.h"
#include "lib/common/convert.h"
#include "service/row_lookup.h"
#include "service/statements.h"

namespace corvex::service {

namespace column = entity::column;

BuyProductListResp BuyProductList(const BuyProductListReq& req) {
  BuyProductListResp resp;
  // Without a relational handle the answer is the same empty list as for no rows.
  if (!entity::ZvMysql) return resp;
  const std::optional<std::vector<common::Map>> products = entity::ZvMysql->Find(
      entity::table::kWaitEmpower, common::Map{{std::string(column::kEntId), req.entid()}}, "",
      kBuyProductListOrder, 0, 0);
  // An absent result means the query failed, while an empty vector means nothing matched; both
  // leave the list empty.
  if (!products) return resp;
  for (const common::Map& product : *products) {
    ::BuyProductList* entry = resp.add_data();
    // A product whose use count is NULL is still listed, with 0 in that field.
    entry->set_wait_empower_id(common::Int64All(RowValue(product, column::kId)));
    entry->set_product_type(common::ObjToString(RowValue(product, column::kProductType)));
    entry->set_use_count(common::Int64All(RowValue(product, column::kUseCount)));
    entry->set_empower_count(common::Int64All(RowValue(product, column::kEmpowerCount)));
    entry->set_province_count(common::Int64All(RowValue(product, column::kProvinceCount)));
    entry->set_end_time(common::ObjToString(RowValue(product, column::kEndTime)));
  }
  return resp;
}

UsePersonListResp UsePersonList(const UsePersonListReq& req) {
  UsePersonListResp resp;
  if (!entity::ZvMysql) return resp;
  const std::optional<std::vector<common::Map>> holders =
      entity::ZvMysql->SelectBySql(kUsePersonListStatement, {req.wait_empower_id()});
  if (!holders) return resp;
  for (const common::Map& holder : *holders) {
    ::UsePersonList* entry = resp.add_data();
    // This is the id column of the query's row, which identifies the entry for the caller; the
    // remaining fields are display text.
    entry->set_quorvane_power_id(common::Int64All(RowValue(holder, column::kId)));
    entry->set_name(common::ObjToString(RowValue(holder, column::kName)));
    entry->set_email(common::ObjToString(RowValue(holder, column::kMail)));
    entry->set_phone(common::ObjToString(RowValue(holder, column::kPhone)));
    entry->set_department(common::ObjToString(RowValue(holder, column::kDepartment)));
    entry->set_role(common::ObjToString(RowValue(holder, column::kRole)));
  }
  return resp;
}

}  // namespace corvex::service
