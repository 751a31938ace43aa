// The neutral tree that a configuration text is parsed into, whatever its
// format, and the functions that read a file into it.
//
// YAML, JSON and TOML all end up as mappings, lists and typed scalars, so the
// record loader (loader.h) checks kinds once for every format. YAML plain
// scalars are typed as the YAML 1.2 core schema types them: digits are
// integers, true/false flags, decimal fractions reals, null forms (an empty
// value, ~, null) null, everything else and every quoted scalar text. TOML
// dates and times become text.
//
// Plain values, no shared state: safe to use from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvex::framework::config {

struct Node {
  enum class Type { kNull, kText, kInteger, kReal, kFlag, kList, kMapping };
  // One key of a mapping and its value. A record of its own rather than a
  // std::pair, which may not be instantiated while Node is incomplete.
  struct Entry;

  Type type = Type::kNull;
  std::string text;
  int64_t integer = 0;
  double real = 0;
  bool flag = false;
  std::vector<Node> items;     // kList
  std::vector<Entry> entries;  // kMapping, keys unique, file order

  // The value under key (exact case) of a mapping; null when absent.
  const Node* Find(std::string_view key) const;
  // Adds or replaces (a repeated key keeps its last value).
  void Set(std::string key, Node value);
};

struct Node::Entry {
  std::string key;
  Node value;
};

enum class Format { kYaml, kJson, kToml };

// The format chosen by the extension of the path's last element (after its
// last "."), compared case-insensitively; nullopt when unsupported or absent.
std::optional<Format> FormatOfPath(std::string_view path);

// Parses text; on failure returns the reason: the parser's message, or
// "only map-like configs are supported" when the top level is not a mapping.
std::optional<std::string> ParseTree(Format format, const std::string& text, Node& out);

// Reads the whole file first, then picks the format and parses. A read failure
// returns "open <path>: <system error>" (or "read <path>: ..."), with the
// system's text starting in lower case; an unsupported extension returns
// "unrecognized file type: <path>".
std::optional<std::string> ReadTree(const std::string& path, Node& out);

}  // namespace corvex::framework::config
