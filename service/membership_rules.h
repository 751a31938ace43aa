// The rules of a membership grant that need no store: which services an order
// lists, under which service each takes effect, how many uses it grants for
// the order's length, and the statement values of a member's service row.
//
// Pure, never waits; safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/common/value.h"

namespace corvex::service {

// Service id to parent service id, for the services in use that have one.
using ParentMap = std::map<int64_t, int64_t>;

// Uses per month and per year of a service's catalogue row.
struct ServiceCounts {
  int64_t per_month = 0;
  int64_t per_year = 0;
};

// The entries of a comma-separated service list; the empty text is one empty
// entry. Entries are not trimmed.
std::vector<std::string_view> SplitServiceList(std::string_view list);

// An entry as a whole decimal number (optional sign; out-of-range saturates);
// anything else (empty, blanks, letters) is 0.
int64_t ListedServiceId(std::string_view entry);

// The parent of the listed service when it has a non-zero one, else the
// listed service itself.
int64_t EffectiveServiceId(int64_t listed_id, const ParentMap& parents);

// Uses granted for `months` by the listed service's counts, by the effective
// service: 11 monthly for every month; 15 monthly below 12 months, else
// yearly per whole year plus monthly per remaining month; any other service
// its monthly count once. No catalogue row grants 0.
int64_t GrantedCount(int64_t effective_id, int64_t months,
                     const std::optional<ServiceCounts>& counts);

// Bundles top up services 17 and 18 by putting the new count in place of the
// stored one; every other case adds to it.
bool PutsCountInPlace(bool from_bundle, int64_t effective_id);

// The grant of one listed service to one member.
struct ServiceRowGrant {
  int64_t listed_id = 0;
  int64_t effective_id = 0;
  std::string user_id;
  int64_t count = 0;
  std::string start_text;  // YYYY-MM-DD hh:mm:ss
  std::string end_text;
  int64_t status = 0;  // 1 when the membership starts later, else 0
};

// Bound values of the add and put-in-place statements: count, now, start,
// end and status as decimal texts, the effective id as an integer, user id.
std::vector<common::Value> ServiceRowUpdateArgs(const ServiceRowGrant& grant,
                                                std::string_view now_text);

// Columns of a new service row; ids, count and status as integers, times as
// texts, now_text as both creation and update time.
common::Map ServiceRowInsert(const ServiceRowGrant& grant, std::string_view now_text);

}  // namespace corvex::service
