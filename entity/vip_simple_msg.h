// The purchase description of a subscription order (the order's "filter"
// column) decoded into records, and the purchase set as it is stored in the
// member document.
//
// Decoding follows the platform's JSON record rules: a key matches a field's
// key exactly or, failing that, without regard to letter case; unknown keys
// are skipped; a value of the wrong JSON kind leaves its field as it was while
// the other fields still fill; a text that is not valid JSON fills nothing.
// A JSON null clears a field that may be absent. Integers accept integer
// literals within the signed 64-bit range only (1.0 or 1e3 leave the field
// empty).
//
// Plain values; pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/common/value.h"

namespace corvex::entity {

// The purchase set of a subscription.
struct SubvipBuySet {
  int64_t Upgrade = 0;
  int64_t AreaCount = 0;
  // Not given (nullopt) is distinct from an empty list.
  std::optional<std::vector<int64_t>> NewCitys = std::nullopt;
  int64_t BuyerclassCount = 0;
};

// A subscription order's filter. Only Area and NewBuyset take part in the
// grant; the rest is kept because the platform writes it.
struct VipSimpleMsg {
  // JSON numbers inside become 64-bit floats. Null handle when not given.
  common::MapRef Area;
  std::vector<std::string> Industry;
  int64_t Cyclecount = 0;
  int64_t Cycleunit = 0;
  std::optional<SubvipBuySet> Buyset;
  std::optional<SubvipBuySet> NewBuyset;
  // Entries that are not JSON objects are null handles.
  std::vector<common::MapRef> UpgradeSubtotail;
  int64_t OrderType = 0;
  std::string DisWord;
  int64_t ContractStatus = 0;
  std::string Source;
  std::string Badge;
  std::string Remark;
};

// Decodes a filter text; what does not decode stays empty.
VipSimpleMsg DecodeVipSimpleMsg(std::string_view json);

// The purchase set as an embedded document with the record's fields in their
// declared order: upgrade, areacount, newcitys, buyerclasscount; integers as
// plain integers (stored as int32 when they fit); newcitys null when not given.
common::Map BuySetDocument(const SubvipBuySet& buy_set);

}  // namespace corvex::entity
