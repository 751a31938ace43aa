// Order filters from the database on arbitrary text: the loose JSON map of a
// membership order (ObjToMap) and the subscription filter record
// (DecodeVipSimpleMsg with its purchase set). Conversions never fail, so
// every input must come back as a value, without a crash or a leak, and the
// views of the one JSON decoder must agree with each other.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "entity/vip_simple_msg.h"
#include "lib/common/convert.h"
#include "lib/common/json.h"
#include "lib/common/value.h"

namespace {

namespace common = corvex::common;
using corvex::entity::VipSimpleMsg;

void Check(bool holds) {
  if (!holds) __builtin_trap();
}

// Depth of the deepest array or object, counting brackets outside strings:
// exact for valid JSON, and any text deeper than the limit is invalid anyway.
size_t Nesting(std::string_view text) {
  size_t depth = 0;
  size_t deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

bool IsEmpty(const VipSimpleMsg& m) {
  return m.Area == nullptr && m.Industry.empty() && m.Cyclecount == 0 && m.Cycleunit == 0 &&
         !m.Buyset && !m.NewBuyset && m.UpgradeSubtotail.empty() && m.OrderType == 0 &&
         m.DisWord.empty() && m.ContractStatus == 0 && m.Source.empty() && m.Badge.empty() &&
         m.Remark.empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  // One decoder: its tree and its loose values accept the same texts, and
  // nothing nested past the limit.
  const std::optional<common::Value> loose = common::ParseJson(text);
  Check(loose.has_value() == common::ParseJsonTree(text).has_value());
  if (Nesting(text) > 1000) Check(!loose.has_value());
  const bool is_object = loose && loose->map_if() != nullptr;

  // A text the decoder refuses, or whose top level is no object, fills no
  // field of the subscription filter.
  const VipSimpleMsg message = corvex::entity::DecodeVipSimpleMsg(text);
  if (!is_object) Check(IsEmpty(message));
  if (message.NewBuyset) {
    const common::Map stored = corvex::entity::BuySetDocument(*message.NewBuyset);
    constexpr std::array<std::string_view, 4> kRecordOrder = {"upgrade", "areacount", "newcitys",
                                                              "buyerclasscount"};
    Check(stored.size() == kRecordOrder.size());
    size_t i = 0;
    for (const auto& [key, value] : stored) Check(key == kRecordOrder[i++]);
  }

  // The membership filter: without apostrophes to turn into quotes it is the
  // decoder's object, and an empty map when the text does not decode.
  const common::MapRef filter = common::ObjToMap(common::Value(text));
  if (text.find('\'') == std::string::npos) {
    if (is_object) Check(common::Value(filter) == *loose);
    if (!loose) Check(filter != nullptr && filter->empty());
  }
  // The membership grant's reads of the map.
  common::IntAll(common::Lookup(filter, "level"));
  common::IntAll(common::Lookup(filter, "comboId"));
  common::IntAll(common::Lookup(filter, "payCycle"));
  common::ObjToString(common::Lookup(filter, "serversId"));
  return 0;
}
