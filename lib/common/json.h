// The project's JSON decoder: a JSON text as a tree that keeps everything
// record decoding needs, or as loose values.
//
// Both read a text the way the platform's own decoder does. A byte-order mark
// makes the text invalid. Bytes that are not UTF-8 in a string, a \u escape of
// a lone UTF-16 surrogate, and a surrogate pair cut short read as U+FFFD, and
// the rest of the text decodes. A text that nests arrays and objects more than
// 1000 deep is refused.
//
// Depth follows the input here, so nothing walks a tree by recursion: decoding,
// conversion to loose values and destruction keep their pending nodes on the
// heap, and a tree nested as deep as the decoder allows fits on the small
// stack of a task.
//
// Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/common/value.h"

namespace corvex::common {

// One JSON value with what a map of loose values loses: object members in
// text order with repeated keys, and whether a number was written as an
// integer (and of which sign range) or as a float.
//
// Movable, not copyable (a copy would have to walk the whole tree). The
// destructor takes the children apart one level at a time on the heap rather
// than by recursion.
struct JsonNode {
  enum class Type { kNull, kBool, kInt, kUint, kFloat, kString, kArray, kObject };
  // One member of an object. A record of its own rather than a std::pair,
  // which may not be instantiated while JsonNode is incomplete.
  struct Member;

  Type type = Type::kNull;
  bool boolean = false;
  int64_t int_value = 0;    // kInt: a negative integer literal.
  uint64_t uint_value = 0;  // kUint: a non-negative integer literal.
  double float_value = 0;   // kFloat: a fraction, an exponent, or an integer too large.
  std::string text;         // kString.
  std::vector<JsonNode> items;
  std::vector<Member> members;

  JsonNode() = default;
  JsonNode(JsonNode&&) noexcept = default;
  JsonNode& operator=(JsonNode&& other) noexcept;
  JsonNode(const JsonNode&) = delete;
  JsonNode& operator=(const JsonNode&) = delete;
  ~JsonNode();
};

struct JsonNode::Member {
  std::string key;
  JsonNode value;
};

// The whole text as one JSON value (surrounding white space allowed); nothing
// when the text is not valid JSON.
std::optional<JsonNode> ParseJsonTree(std::string_view text);

// The text as loose values: objects become maps (a repeated key keeps its
// last value), arrays lists, every number a 64-bit float, strings texts,
// true/false booleans and null the absent value. Nothing when the text is not
// valid JSON.
std::optional<Value> ParseJson(std::string_view text);

// A decoded tree as loose values, by the rules of ParseJson. The first form
// moves the texts out of the tree.
Value ToLooseValue(JsonNode&& node);
Value ToLooseValue(const JsonNode& node);

}  // namespace corvex::common
