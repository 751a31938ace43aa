#include "entity/vip_simple_msg.h"

#include <array>
#include <limits>
#include <memory>
#include <utility>

#include "lib/common/json.h"

namespace corvex::entity {
namespace {

using common::JsonNode;
using Type = JsonNode::Type;

// Case folding as the platform's decoder does it: ASCII letters fold to upper
// case, and the two non-ASCII letters whose fold set holds an ASCII letter
// (KELVIN SIGN and LATIN SMALL LETTER LONG S) fold to it. Other characters
// never fold onto the ASCII keys of these records, so they stay as they are.
std::string FoldKey(std::string_view key) {
  std::string folded;
  folded.reserve(key.size());
  for (size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    if (c >= 'a' && c <= 'z') {
      folded.push_back(static_cast<char>(c - 'a' + 'A'));
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {  // U+212A KELVIN SIGN
      folded.push_back('K');
      i += 2;
    } else if (key.substr(i, 2) == "\xC5\xBF") {  // U+017F LATIN SMALL LETTER LONG S
      folded.push_back('S');
      i += 1;
    } else {
      folded.push_back(c);
    }
  }
  return folded;
}

// Index of the field whose key is `key`, else of the one whose key folds to
// the same text; -1 when none does.
template <size_t N>
int MatchField(const std::array<std::string_view, N>& keys, std::string_view key) {
  for (size_t i = 0; i < N; ++i) {
    if (keys[i] == key) return static_cast<int>(i);
  }
  const std::string folded = FoldKey(key);
  for (size_t i = 0; i < N; ++i) {
    if (FoldKey(keys[i]) == folded) return static_cast<int>(i);
  }
  return -1;
}

void DecodeInt(const JsonNode& node, int64_t& out) {
  if (node.type == Type::kInt) {
    out = node.int_value;
  } else if (node.type == Type::kUint &&
             node.uint_value <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(node.uint_value);
  }
}

void DecodeText(const JsonNode& node, std::string& out) {
  if (node.type == Type::kString) out = node.text;
}

// An object fills (or, given again, adds to) the map; null clears it.
void DecodeMap(const JsonNode& node, common::MapRef& out) {
  if (node.type == Type::kNull) {
    out = nullptr;
    return;
  }
  if (node.type != Type::kObject) return;
  if (!out) out = std::make_shared<common::Map>();
  for (const auto& [key, member] : node.members)
    out->insert_or_assign(key, common::ToLooseValue(member));
}

void DecodeTextList(const JsonNode& node, std::vector<std::string>& out) {
  if (node.type == Type::kNull) {
    out.clear();
    return;
  }
  if (node.type != Type::kArray) return;
  std::vector<std::string> list(node.items.size());
  for (size_t i = 0; i < list.size(); ++i) DecodeText(node.items[i], list[i]);
  out = std::move(list);
}

void DecodeIntList(const JsonNode& node, std::optional<std::vector<int64_t>>& out) {
  if (node.type == Type::kNull) {
    out.reset();
    return;
  }
  if (node.type != Type::kArray) return;
  std::vector<int64_t> list(node.items.size());
  for (size_t i = 0; i < list.size(); ++i) DecodeInt(node.items[i], list[i]);
  out = std::move(list);
}

void DecodeMapList(const JsonNode& node, std::vector<common::MapRef>& out) {
  if (node.type == Type::kNull) {
    out.clear();
    return;
  }
  if (node.type != Type::kArray) return;
  std::vector<common::MapRef> list(node.items.size());
  for (size_t i = 0; i < list.size(); ++i) DecodeMap(node.items[i], list[i]);
  out = std::move(list);
}

// The purchase set's keys in the record's order: the keys it is decoded from
// and the field names it is stored under.
constexpr std::array<std::string_view, 4> kBuySetKeys = {"upgrade", "areacount", "newcitys",
                                                         "buyerclasscount"};

void DecodeBuySet(const JsonNode& node, std::optional<SubvipBuySet>& out) {
  if (node.type == Type::kNull) {
    out.reset();
    return;
  }
  if (node.type != Type::kObject) return;
  if (!out) out.emplace();
  for (const auto& [key, member] : node.members) {
    switch (MatchField(kBuySetKeys, key)) {
      case 0:
        DecodeInt(member, out->Upgrade);
        break;
      case 1:
        DecodeInt(member, out->AreaCount);
        break;
      case 2:
        DecodeIntList(member, out->NewCitys);
        break;
      case 3:
        DecodeInt(member, out->BuyerclassCount);
        break;
      default:
        break;
    }
  }
}

constexpr std::array<std::string_view, 13> kVipKeys = {
    "area",    "industry",       "cyclecount",       "cycleunit",
    "buyset",  "newBuyset",      "upgradeSubtotail", "ordertype",
    "disWord", "contractStatus", "source",           "badge",
    "remark"};

void DecodeVipMember(const JsonNode& member, int field, VipSimpleMsg& msg) {
  switch (field) {
    case 0:
      DecodeMap(member, msg.Area);
      break;
    case 1:
      DecodeTextList(member, msg.Industry);
      break;
    case 2:
      DecodeInt(member, msg.Cyclecount);
      break;
    case 3:
      DecodeInt(member, msg.Cycleunit);
      break;
    case 4:
      DecodeBuySet(member, msg.Buyset);
      break;
    case 5:
      DecodeBuySet(member, msg.NewBuyset);
      break;
    case 6:
      DecodeMapList(member, msg.UpgradeSubtotail);
      break;
    case 7:
      DecodeInt(member, msg.OrderType);
      break;
    case 8:
      DecodeText(member, msg.DisWord);
      break;
    case 9:
      DecodeInt(member, msg.ContractStatus);
      break;
    case 10:
      DecodeText(member, msg.Source);
      break;
    case 11:
      DecodeText(member, msg.Badge);
      break;
    case 12:
      DecodeText(member, msg.Remark);
      break;
    default:
      break;
  }
}

}  // namespace

VipSimpleMsg DecodeVipSimpleMsg(std::string_view json) {
  VipSimpleMsg msg;
  const std::optional<JsonNode> root = common::ParseJsonTree(json);
  if (!root || root->type != Type::kObject) return msg;
  for (const auto& [key, member] : root->members) {
    DecodeVipMember(member, MatchField(kVipKeys, key), msg);
  }
  return msg;
}

common::Map BuySetDocument(const SubvipBuySet& buy_set) {
  common::Value new_citys;
  if (buy_set.NewCitys) {
    common::List citys;
    citys.reserve(buy_set.NewCitys->size());
    for (int64_t city : *buy_set.NewCitys) citys.emplace_back(city);
    new_citys = std::move(citys);
  }
  common::Map document{common::KeyOrder(kBuySetKeys)};
  document.emplace(kBuySetKeys[0], buy_set.Upgrade);
  document.emplace(kBuySetKeys[1], buy_set.AreaCount);
  document.emplace(kBuySetKeys[2], std::move(new_citys));
  document.emplace(kBuySetKeys[3], buy_set.BuyerclassCount);
  return document;
}

}  // namespace corvex::entity
