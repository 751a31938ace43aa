// Order filters from the database on arbitrary text: the loose JSON map of a
// membership order (ObjToMap) and the subscription filter record
// (DecodeVipSimpleMsg with its purchase set). Conversions never fail, so
// every input must come back as a value, without a crash or a leak.
#include <cstddef>
#include <cstdint>
#include <string>

#include "entity/vip_simple_msg.h"
#include "lib/common/convert.h"
#include "lib/common/json.h"
#include "lib/common/value.h"

namespace common = corvex::common;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  const common::MapRef filter = common::ObjToMap(common::Value(text));
  // The membership grant's reads of the map.
  common::IntAll(common::Lookup(filter, "level"));
  common::IntAll(common::Lookup(filter, "comboId"));
  common::IntAll(common::Lookup(filter, "payCycle"));
  common::ObjToString(common::Lookup(filter, "serversId"));
  common::ParseJson(text);

  const corvex::entity::VipSimpleMsg message = corvex::entity::DecodeVipSimpleMsg(text);
  if (message.NewBuyset) {
    const common::Map stored = corvex::entity::BuySetDocument(*message.NewBuyset);
    if (stored.size() != 4) __builtin_trap();  // upgrade, areacount, newcitys, buyerclasscount
  }
  return 0;
}
