/*
 * Turns an order's service list and length into the counts and bound values of a member's service
 * rows. The list is split into entries, an entry becomes a listed id, and the parent map turns
 * that into the effective id, which decides how uses are counted and whether they replace the
 * stored count. A ServiceRowGrant then carries the results to the functions that build the update
 * values or a new row.
 */
#include "service/membership_rules.h"

#include "entity/names.h"
#include "lib/common/convert.h"

namespace corvex::service {
namespace {

constexpr int64_t kMonthlyService = 11;
constexpr int64_t kYearlyService = 15;
constexpr int64_t kMonthsPerYear = 12;

// Counts and months come from stored orders and catalogue rows that may hold
// anything; products that leave the 64-bit range wrap around instead of being
// undefined.
int64_t WrapMul(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}
int64_t WrapAdd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

}  // namespace

// The entries are views into the caller's text, so that text must outlive them. A comma closes one
// entry and whatever follows the last comma is added too: "11,,15," gives "11", "", "15" and "".
std::vector<std::string_view> SplitServiceList(std::string_view list) {
  std::vector<std::string_view> entries;
  size_t begin = 0;
  for (size_t comma = list.find(','); comma != std::string_view::npos;
       comma = list.find(',', begin)) {
    entries.push_back(list.substr(begin, comma - begin));
    begin = comma + 1;
  }
  entries.push_back(list.substr(begin));
  return entries;
}

int64_t ListedServiceId(std::string_view entry) { return common::IntAll(common::Value(entry)); }

// Follows one step only: with 21 under 20 and 20 under 5, listed id 21 gives 20, not 5.
int64_t EffectiveServiceId(int64_t listed_id, const ParentMap& parents) {
  const auto parent = parents.find(listed_id);
  if (parent != parents.end() && parent->second != 0) return parent->second;
  return listed_id;
}

int64_t GrantedCount(int64_t effective_id, int64_t months,
                     const std::optional<ServiceCounts>& counts) {
  if (!counts) return 0;
  if (effective_id == kMonthlyService ||
      (effective_id == kYearlyService && months < kMonthsPerYear)) {
    return WrapMul(counts->per_month, months);
  }
  if (effective_id == kYearlyService) {
    // At 14 months, with 100 uses a year and 10 a month, this is 100 * 1 + 10 * 2 = 120; at
    // exactly 12 months the monthly part is zero.
    return WrapAdd(WrapMul(counts->per_year, months / kMonthsPerYear),
                   WrapMul(counts->per_month, months % kMonthsPerYear));
  }
  return counts->per_month;
}

bool PutsCountInPlace(bool from_bundle, int64_t effective_id) {
  return from_bundle && (effective_id == 17 || effective_id == 18);
}

std::vector<common::Value> ServiceRowUpdateArgs(const ServiceRowGrant& grant,
                                                std::string_view now_text) {
  // The order must follow the placeholders of kServiceUserAddStatement and
  // kServiceUserPutInPlaceStatement, which are bound by position.
  return {
      std::to_string(grant.count),  now_text,           grant.start_text, grant.end_text,
      std::to_string(grant.status), grant.effective_id, grant.user_id,
  };
}

common::Map ServiceRowInsert(const ServiceRowGrant& grant, std::string_view now_text) {
  namespace column = entity::column;
  return common::Map{
      {std::string(column::kMainServiceId), grant.listed_id},
      {std::string(column::kServiceUserId), grant.user_id},
      {std::string(column::kServiceId), grant.effective_id},
      {std::string(column::kFrequency), grant.count},
      {std::string(column::kStartTime), grant.start_text},
      {std::string(column::kServiceEndTime), grant.end_text},
      {std::string(column::kServiceStatus), grant.status},
      {std::string(column::kServiceCreateTime), now_text},
      {std::string(column::kServiceUpdateTime), now_text},
  };
}

}  // namespace corvex::service
