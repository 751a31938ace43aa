// A JSON text as a tree that keeps what record decoding needs and a map loses:
// object members in text order with repeated keys, and whether a number was
// written as an integer (and of which sign range) or as a float.
//
// Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvex::entity::internal {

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
};

struct JsonNode::Member {
  std::string key;
  JsonNode value;
};

// The whole text as one JSON value (surrounding white space allowed), or
// nothing when it is not valid JSON or nests arrays and objects more than
// 1000 deep.
std::optional<JsonNode> ParseJsonTree(std::string_view text);

}  // namespace corvex::entity::internal
