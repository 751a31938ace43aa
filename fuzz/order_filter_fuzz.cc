// Order filters from the database on arbitrary text: the loose JSON map of a
// membership order (ObjToMap) and the subscription filter record
// (DecodeVipSimpleMsg with its purchase set). Conversions never fail, so
// every input must come back as a value, without a crash or a leak, on a
// task's stack as in the service. The decoder is checked against nlohmann's
// own document parser: a text that parser takes (within the nesting limit,
// without a byte-order mark) must decode to the same values.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "entity/vip_simple_msg.h"
#include "fuzz/on_task.h"
#include "lib/common/convert.h"
#include "lib/common/json.h"
#include "lib/common/value.h"

namespace {

namespace common = corvex::common;
using corvex::entity::VipSimpleMsg;
using nlohmann::json;
using Type = common::JsonNode::Type;

constexpr size_t kMaxNesting = 1000;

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

// nlohmann's document of the text, when its own parser takes it.
std::optional<json> Document(std::string_view text) {
  json document = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded()) return std::nullopt;
  return document;
}

// Whether the loose value holds what the document does (numbers as 64-bit
// floats, a repeated key's last value). Walks with a list of pending pairs,
// as deep documents must not recurse on a task.
bool SameValue(const common::Value& root, const json& root_document) {
  std::vector<std::pair<const common::Value*, const json*>> pending{{&root, &root_document}};
  while (!pending.empty()) {
    const auto [value, document] = pending.back();
    pending.pop_back();
    switch (document->type()) {
      case json::value_t::null:
        if (!value->is_null()) return false;
        break;
      case json::value_t::boolean:
        if (value->bool_if() == nullptr || *value->bool_if() != document->get<bool>()) return false;
        break;
      case json::value_t::number_integer:
      case json::value_t::number_unsigned:
      case json::value_t::number_float:
        if (value->float64_if() == nullptr || *value->float64_if() != document->get<double>()) {
          return false;
        }
        break;
      case json::value_t::string:
        if (value->string_if() == nullptr ||
            *value->string_if() != document->get_ref<const std::string&>()) {
          return false;
        }
        break;
      case json::value_t::array: {
        const common::ListRef* list = value->list_if();
        if (list == nullptr || *list == nullptr || (*list)->size() != document->size()) {
          return false;
        }
        for (size_t i = 0; i < document->size(); ++i) {
          pending.emplace_back(&(**list)[i], &(*document)[i]);
        }
        break;
      }
      case json::value_t::object: {
        const common::MapRef* map = value->map_if();
        if (map == nullptr || *map == nullptr || (*map)->size() != document->size()) return false;
        for (const auto& [key, member] : document->items()) {
          const auto found = (*map)->find(key);
          if (found == (*map)->end()) return false;
          pending.emplace_back(&found->second, &member);
        }
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

// Whether the tree holds what the document does, with the number kinds
// nlohmann gives (negative integers signed, others unsigned, the rest
// floats) and an object's members reduced to each key's last value.
bool SameTree(const common::JsonNode& root, const json& root_document) {
  std::vector<std::pair<const common::JsonNode*, const json*>> pending{{&root, &root_document}};
  while (!pending.empty()) {
    const auto [node, document] = pending.back();
    pending.pop_back();
    switch (document->type()) {
      case json::value_t::null:
        if (node->type != Type::kNull) return false;
        break;
      case json::value_t::boolean:
        if (node->type != Type::kBool || node->boolean != document->get<bool>()) return false;
        break;
      case json::value_t::number_integer:
        if (node->type != Type::kInt || node->int_value != document->get<int64_t>()) return false;
        break;
      case json::value_t::number_unsigned:
        if (node->type != Type::kUint || node->uint_value != document->get<uint64_t>()) {
          return false;
        }
        break;
      case json::value_t::number_float:
        if (node->type != Type::kFloat || node->float_value != document->get<double>()) {
          return false;
        }
        break;
      case json::value_t::string:
        if (node->type != Type::kString || node->text != document->get_ref<const std::string&>()) {
          return false;
        }
        break;
      case json::value_t::array:
        if (node->type != Type::kArray || node->items.size() != document->size()) return false;
        for (size_t i = 0; i < document->size(); ++i) {
          pending.emplace_back(&node->items[i], &(*document)[i]);
        }
        break;
      case json::value_t::object: {
        if (node->type != Type::kObject) return false;
        std::map<std::string_view, const common::JsonNode*> last;
        for (const auto& member : node->members) last[member.key] = &member.value;
        if (last.size() != document->size()) return false;
        for (const auto& [key, member] : document->items()) {
          const auto found = last.find(key);
          if (found == last.end()) return false;
          pending.emplace_back(found->second, &member);
        }
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

bool IsEmpty(const VipSimpleMsg& m) {
  return m.Area == nullptr && m.Industry.empty() && m.Cyclecount == 0 && m.Cycleunit == 0 &&
         !m.Buyset && !m.NewBuyset && m.UpgradeSubtotail.empty() && m.OrderType == 0 &&
         m.DisWord.empty() && m.ContractStatus == 0 && m.Source.empty() && m.Badge.empty() &&
         m.Remark.empty();
}

// Texts nlohmann takes and the decoder must take alike: nlohmann skips a
// byte-order mark that the decoder refuses, and has no nesting limit.
bool Comparable(std::string_view text) {
  return text.substr(0, 3) != "\xef\xbb\xbf" && Nesting(text) <= kMaxNesting;
}

void CheckFilter(const std::string& text) {
  const size_t nesting = Nesting(text);
  const std::optional<json> document = Comparable(text) ? Document(text) : std::nullopt;

  // The tree and the loose values against nlohmann's document; nothing
  // nested past the limit decodes.
  const std::optional<common::JsonNode> tree = common::ParseJsonTree(text);
  const std::optional<common::Value> loose = common::ParseJson(text);
  if (nesting > kMaxNesting) Check(!tree && !loose);
  if (document) {
    Check(tree && SameTree(*tree, *document));
    Check(loose && SameValue(*loose, *document));
  }
  const bool is_object = tree && tree->type == Type::kObject;
  Check(is_object == (loose && loose->map_if() != nullptr));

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

  // The membership filter reads the text with apostrophes as quotes: what
  // nlohmann makes of that text decides the map.
  const common::MapRef filter = common::ObjToMap(common::Value(text));
  std::string quoted = text;
  std::replace(quoted.begin(), quoted.end(), '\'', '"');
  if (const std::optional<json> filter_document =
          Comparable(quoted) ? Document(quoted) : std::nullopt) {
    if (filter_document->is_object()) {
      Check(filter != nullptr && SameValue(common::Value(filter), *filter_document));
    } else if (filter_document->is_null()) {
      Check(filter == nullptr);
    } else {
      Check(filter != nullptr && filter->empty());
    }
  }
  if (Nesting(quoted) > kMaxNesting) Check(filter != nullptr && filter->empty());
  // The membership grant's reads of the map.
  common::IntAll(common::Lookup(filter, "level"));
  common::IntAll(common::Lookup(filter, "comboId"));
  common::IntAll(common::Lookup(filter, "payCycle"));
  common::ObjToString(common::Lookup(filter, "serversId"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  corvex::fuzz::RunOnTask([&text] { CheckFilter(text); });
  return 0;
}
