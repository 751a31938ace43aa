#include "lib/common/json.h"

#include <nlohmann/json.hpp>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace corvex::common {
namespace {

// Length of the valid UTF-8 sequence at text[i], or 0 when the byte there
// starts no valid sequence (overlong forms, surrogates and code points above
// U+10FFFF are invalid).
size_t Utf8SequenceLength(std::string_view text, size_t i) {
  auto byte = [&](size_t k) -> int {
    return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : -1;
  };
  auto in = [](int b, int lo, int hi) { return b >= lo && b <= hi; };
  int b0 = byte(0);
  if (b0 < 0x80) return 1;
  if (in(b0, 0xc2, 0xdf)) return in(byte(1), 0x80, 0xbf) ? 2 : 0;
  int lo = 0x80, hi = 0xbf;
  if (in(b0, 0xe0, 0xef)) {
    if (b0 == 0xe0) lo = 0xa0;
    if (b0 == 0xed) hi = 0x9f;
    return in(byte(1), lo, hi) && in(byte(2), 0x80, 0xbf) ? 3 : 0;
  }
  if (in(b0, 0xf0, 0xf4)) {
    if (b0 == 0xf0) lo = 0x90;
    if (b0 == 0xf4) hi = 0x8f;
    return in(byte(1), lo, hi) && in(byte(2), 0x80, 0xbf) && in(byte(3), 0x80, 0xbf) ? 4 : 0;
  }
  return 0;
}

// The text with every byte that starts no valid UTF-8 sequence replaced by
// U+FFFD; nullopt when the text is valid already (the common case, no copy).
std::optional<std::string> RepairUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    size_t n = Utf8SequenceLength(text, i);
    if (n == 0) break;
    i += n;
  }
  if (i == text.size()) return std::nullopt;
  std::string out(text.substr(0, i));
  while (i < text.size()) {
    size_t n = Utf8SequenceLength(text, i);
    if (n == 0) {
      out += "\xef\xbf\xbd";
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The UTF-16 code unit of the escape \uXXXX at text[i], or -1 when there is
// no such escape.
int EscapedUnit(std::string_view text, size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  int unit = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    const int digit = HexDigit(text[k]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

bool IsHighSurrogate(int unit) { return unit >= 0xd800 && unit <= 0xdbff; }
bool IsLowSurrogate(int unit) { return unit >= 0xdc00 && unit <= 0xdfff; }

// The text with every \u escape of a surrogate that is not part of a
// high-low pair replaced by \ufffd; nullopt when there is none (the common
// case, no copy). nlohmann refuses such escapes and with them the whole text;
// the platform's decoder reads each as U+FFFD and goes on, and a high
// surrogate followed by another escape leaves that escape to be read on its
// own. The replacement has the same length, so positions do not move.
std::optional<std::string> RepairSurrogateEscapes(std::string_view text) {
  std::optional<std::string> repaired;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      in_string = !in_string;
      continue;
    }
    if (!in_string || c != '\\') continue;
    const int unit = EscapedUnit(text, i);
    if (!IsHighSurrogate(unit) && !IsLowSurrogate(unit)) {
      ++i;  // the escaped character, which may be a quote
      continue;
    }
    if (IsHighSurrogate(unit) && IsLowSurrogate(EscapedUnit(text, i + 6))) {
      i += 11;
      continue;
    }
    if (!repaired) repaired.emplace(text);
    repaired->replace(i, 6, "\\ufffd");
    i += 5;
  }
  return repaired;
}

// Far deeper than any order filter, and than the 100 levels a stored document
// may have; a text nested deeper reads as not valid JSON. Rows that other
// services wrote must keep decoding as they always did, so the limit stays;
// every walk over a decoded tree keeps its pending nodes on the heap, so a
// tree at the limit fits a task's stack.
constexpr size_t kMaxNesting = 1000;

JsonNode Node(JsonNode::Type type) {
  JsonNode node;
  node.type = type;
  return node;
}

// Builds the tree from nlohmann's parser events; nlohmann checks the grammar.
class TreeBuilder {
 public:
  using json = nlohmann::json;
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  bool null() { return Put(JsonNode{}); }
  bool boolean(bool value) {
    JsonNode node = Node(JsonNode::Type::kBool);
    node.boolean = value;
    return Put(std::move(node));
  }
  bool number_integer(number_integer_t value) {
    JsonNode node = Node(JsonNode::Type::kInt);
    node.int_value = value;
    return Put(std::move(node));
  }
  bool number_unsigned(number_unsigned_t value) {
    JsonNode node = Node(JsonNode::Type::kUint);
    node.uint_value = value;
    return Put(std::move(node));
  }
  bool number_float(number_float_t value, const string_t&) {
    JsonNode node = Node(JsonNode::Type::kFloat);
    node.float_value = value;
    return Put(std::move(node));
  }
  bool string(string_t& value) {
    JsonNode node = Node(JsonNode::Type::kString);
    node.text = std::move(value);
    return Put(std::move(node));
  }
  bool binary(binary_t&) { return false; }
  bool start_object(std::size_t) {
    if (open_.size() >= kMaxNesting) return false;
    open_.push_back(Node(JsonNode::Type::kObject));
    return true;
  }
  bool key(string_t& value) {
    open_.back().members.push_back(JsonNode::Member{std::move(value), JsonNode{}});
    return true;
  }
  bool end_object() { return Close(); }
  bool start_array(std::size_t) {
    if (open_.size() >= kMaxNesting) return false;
    open_.push_back(Node(JsonNode::Type::kArray));
    return true;
  }
  bool end_array() { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

  std::optional<JsonNode> TakeRoot() { return std::move(root_); }

 private:
  // A finished value goes to the open container (under its last key for an
  // object) or becomes the root.
  bool Put(JsonNode node) {
    if (open_.empty()) {
      root_ = std::move(node);
    } else if (open_.back().type == JsonNode::Type::kArray) {
      open_.back().items.push_back(std::move(node));
    } else {
      open_.back().members.back().value = std::move(node);
    }
    return true;
  }
  bool Close() {
    JsonNode node = std::move(open_.back());
    open_.pop_back();
    return Put(std::move(node));
  }

  std::vector<JsonNode> open_;
  std::optional<JsonNode> root_;
};

// A decoded scalar as a loose value; texts move out of a tree that is given
// up.
template <class Node>
Value ScalarValue(Node& node) {
  switch (node.type) {
    case JsonNode::Type::kBool:
      return Value(node.boolean);
    case JsonNode::Type::kInt:
      return Value(static_cast<double>(node.int_value));
    case JsonNode::Type::kUint:
      return Value(static_cast<double>(node.uint_value));
    case JsonNode::Type::kFloat:
      return Value(node.float_value);
    case JsonNode::Type::kString:
      if constexpr (std::is_const_v<Node>) {
        return Value(node.text);
      } else {
        return Value(std::move(node.text));
      }
    default:
      return Value();
  }
}

// Nodes without children are destroyed where they are, at no depth.
bool HasChildren(const JsonNode& node) { return !node.items.empty() || !node.members.empty(); }

bool IsContainer(const JsonNode& node) {
  return node.type == JsonNode::Type::kArray || node.type == JsonNode::Type::kObject;
}

// Post-order walk with the open containers on the heap: the depth of a tree
// follows the text, and a task's stack is far smaller than a thread's.
template <class Node>
Value ContainerValue(Node& root) {
  struct Open {
    Node* node;
    size_t next = 0;
    List list;
    Map map;
  };
  auto open = [](Node& node) {
    Open frame{&node, 0, {}, {}};
    if (node.type == JsonNode::Type::kArray) frame.list.reserve(node.items.size());
    return frame;
  };
  // Adds the finished value of the frame's next child and moves past it.
  auto add = [](Open& frame, Value value) {
    Node& node = *frame.node;
    if (node.type == JsonNode::Type::kArray) {
      frame.list.push_back(std::move(value));
    } else if constexpr (std::is_const_v<Node>) {
      frame.map.insert_or_assign(node.members[frame.next].key, std::move(value));
    } else {
      frame.map.insert_or_assign(std::move(node.members[frame.next].key), std::move(value));
    }
    ++frame.next;
  };

  std::vector<Open> stack;
  stack.push_back(open(root));
  for (;;) {
    Open& top = stack.back();
    Node& node = *top.node;
    const bool array = node.type == JsonNode::Type::kArray;
    const size_t count = array ? node.items.size() : node.members.size();
    if (top.next < count) {
      Node& child = array ? node.items[top.next] : node.members[top.next].value;
      if (IsContainer(child)) {
        stack.push_back(open(child));  // `top` is no longer valid
      } else {
        add(top, ScalarValue(child));
      }
      continue;
    }
    Value done = array ? Value(std::move(top.list)) : Value(std::move(top.map));
    stack.pop_back();
    if (stack.empty()) return done;
    add(stack.back(), std::move(done));
  }
}

}  // namespace

std::optional<JsonNode> ParseJsonTree(std::string_view text) {
  // The platform's decoder refuses a byte-order mark; nlohmann skips it.
  if (text.substr(0, 3) == "\xef\xbb\xbf") return std::nullopt;
  const std::optional<std::string> utf8 = RepairUtf8(text);
  if (utf8) text = *utf8;
  const std::optional<std::string> escapes = RepairSurrogateEscapes(text);
  if (escapes) text = *escapes;
  TreeBuilder builder;
  try {
    if (!nlohmann::json::sax_parse(text, &builder)) return std::nullopt;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  return builder.TakeRoot();
}

std::optional<Value> ParseJson(std::string_view text) {
  std::optional<JsonNode> root = ParseJsonTree(text);
  if (!root) return std::nullopt;
  return ToLooseValue(std::move(*root));
}

Value ToLooseValue(JsonNode&& node) {
  return IsContainer(node) ? ContainerValue(node) : ScalarValue(node);
}

Value ToLooseValue(const JsonNode& node) {
  return IsContainer(node) ? ContainerValue(node) : ScalarValue(node);
}

JsonNode& JsonNode::operator=(JsonNode&& other) noexcept {
  if (this == &other) return *this;
  JsonNode old(std::move(*this));  // its subtree goes by the destructor's walk
  type = other.type;
  boolean = other.boolean;
  int_value = other.int_value;
  uint_value = other.uint_value;
  float_value = other.float_value;
  text = std::move(other.text);
  items = std::move(other.items);
  members = std::move(other.members);
  return *this;
}

// A node gives the children that have children of their own to a list on the
// heap and destroys the others in place; so no destructor called from here
// meets a child, however deep the tree.
JsonNode::~JsonNode() {
  if (!HasChildren(*this)) return;
  std::vector<JsonNode> pending;
  auto detach = [&pending](JsonNode& node) {
    for (JsonNode& item : node.items) {
      if (HasChildren(item)) pending.push_back(std::move(item));
    }
    for (Member& member : node.members) {
      if (HasChildren(member.value)) pending.push_back(std::move(member.value));
    }
    node.items.clear();
    node.members.clear();
  };
  detach(*this);
  while (!pending.empty()) {
    JsonNode node = std::move(pending.back());
    pending.pop_back();
    detach(node);
  }
}

}  // namespace corvex::common
