/*
 * Fills a configuration record by walking its schema and the parsed tree together. FillRecord
 * starts FillMembers at the root with an empty path. For each field, FillMembers finds the key and
 * hands the member's untyped address to FillPresent or FillAbsent, and both come back to
 * FillMembers for nested records. A returned string is a failure and ends the walk, while nullopt
 * means go on. Members written before a failure stay written, so a caller that needs all or
 * nothing fills a scratch record first, as LoadTree does.
 */
#include "framework/config/loader.h"

#include <algorithm>
#include <cstdio>

namespace corvex::framework::config {
namespace {

using Type = Node::Type;

// An empty parent is the root, so top-level names get no leading dot: "" and "Mysql" give "Mysql",
// then "Mysql" and "Address" give "Mysql.Address".
std::string JoinPath(const std::string& parent, const std::string& name) {
  return parent.empty() ? name : parent + "." + name;
}

std::string TypeMismatch(const std::string& path) {
  return "error: type mismatch for field " + path;
}

// Value "tcp" with options console and file gives: error: value "tcp" is not defined in options
// "[console file]". The value goes in as it is, not through Quote.
std::string NotInOptions(const std::string& value, const std::vector<std::string>& options) {
  std::string list = "[";
  for (size_t i = 0; i < options.size(); ++i) {
    if (i > 0) list += ' ';
    list += options[i];
  }
  list += ']';
  return "error: value \"" + value + "\" is not defined in options \"" + list + "\"";
}

// Declared early because FillAbsent and FillPresent recurse into it for nested records.
std::optional<std::string> FillMembers(const Schema& schema, const Node& mapping,
                                       const std::string& parent, void* record);

// The node is built on first use and never deleted, so the reference stays valid even while static
// objects are destroyed at exit.
const Node& EmptyMapping() {
  static const Node* empty = [] {
    auto* node = new Node;
    node->type = Type::kMapping;
    return node;
  }();
  return *empty;
}

// An empty YAML value (or an explicit null) counts as empty text.
bool IsText(const Node& value) { return value.type == Type::kText || value.type == Type::kNull; }

// Whether the member, when its key is absent, makes the load fail.
bool MustBePresent(const Field& field) {
  switch (field.kind()) {
    // An embedded record has no key that could be absent, so its own presence setting is not
    // consulted; only its members decide.
    case Kind::kEmbedded:
      return field.record()->HasRequiredMember();
    case Kind::kRecord:
      return field.presence() == Presence::kRequired && field.record()->HasRequiredMember();
    default:
      return field.presence() == Presence::kRequired;
  }
}

std::optional<std::string> CheckRange(const Field& field, double value) {
  const auto& range = field.range();
  if (range && (value < range->first || value > range->second)) {
    return std::string("wrong number range setting");
  }
  return std::nullopt;
}

// The member is cast by kind, so kind and stored alternative must agree; std::get throws on a
// mismatch. Defaults do not pass through the Options or Range checks.
std::optional<std::string> ApplyDefault(const Field& field, void* member) {
  const Field::Scalar& value = field.default_value();
  switch (field.kind()) {
    case Kind::kText:
      *static_cast<std::string*>(member) = std::get<std::string>(value);
      break;
    case Kind::kInteger:
      *static_cast<int64_t*>(member) = std::get<int64_t>(value);
      break;
    case Kind::kFlag:
      *static_cast<bool*>(member) = std::get<bool>(value);
      break;
    case Kind::kReal:
      *static_cast<double*>(member) = std::get<double>(value);
      break;
    default:
      break;
  }
  return std::nullopt;
}

std::optional<std::string> FillAbsent(const Field& field, const std::string& path, void* member) {
  if (field.presence() == Presence::kDefault) return ApplyDefault(field, member);
  // The member is left untouched and keeps whatever the record started with, which is why records
  // must start zero-valued.
  if (field.presence() == Presence::kOptional) return std::nullopt;
  switch (field.kind()) {
    case Kind::kTextList:
      return TypeMismatch(path);
    case Kind::kRecord:
      if (field.record()->HasRequiredMember()) return Quote(path) + " is not set";
      // With an empty mapping every nested key is absent too, so the recursion reaches each
      // default. It cannot fail here, since HasRequiredMember has just ruled out members that must
      // be present.
      return FillMembers(*field.record(), EmptyMapping(), path, member);
    default:
      return "field " + path + " is not set";
  }
}

std::optional<std::string> FillPresent(const Field& field, const Node& value,
                                       const std::string& path, void* member) {
  switch (field.kind()) {
    case Kind::kText: {
      if (!IsText(value)) return TypeMismatch(path);
      const auto& options = field.options();
      if (!options.empty() &&
          std::find(options.begin(), options.end(), value.text) == options.end()) {
        return NotInOptions(value.text, options);
      }
      *static_cast<std::string*>(member) = value.text;
      return std::nullopt;
    }
    case Kind::kInteger:
      if (value.type != Type::kInteger) return TypeMismatch(path);
      if (auto failure = CheckRange(field, static_cast<double>(value.integer))) return failure;
      *static_cast<int64_t*>(member) = value.integer;
      return std::nullopt;
    case Kind::kReal: {
      if (value.type != Type::kReal && value.type != Type::kInteger) return TypeMismatch(path);
      // An integer is widened before the range check, so a real member written as 1 is checked and
      // stored as 1.0.
      const double real =
          value.type == Type::kReal ? value.real : static_cast<double>(value.integer);
      if (auto failure = CheckRange(field, real)) return failure;
      *static_cast<double*>(member) = real;
      return std::nullopt;
    }
    case Kind::kFlag:
      if (value.type != Type::kFlag) return TypeMismatch(path);
      *static_cast<bool*>(member) = value.flag;
      return std::nullopt;
    case Kind::kTextList: {
      if (value.type != Type::kList) return TypeMismatch(path);
      // Items are gathered locally, so a bad item in the middle leaves the member unchanged.
      std::vector<std::string> items;
      for (const Node& item : value.items) {
        if (!IsText(item)) return TypeMismatch(path);
        items.push_back(item.text);
      }
      *static_cast<std::vector<std::string>*>(member) = std::move(items);
      return std::nullopt;
    }
    case Kind::kRecord:
      if (value.type != Type::kMapping) return TypeMismatch(path);
      return FillMembers(*field.record(), value, path, member);
    // FillMembers handles embedded records before it looks up a key, so this case only completes
    // the switch.
    case Kind::kEmbedded:
      break;
  }
  return std::nullopt;
}

std::optional<std::string> FillMembers(const Schema& schema, const Node& mapping,
                                       const std::string& parent, void* record) {
  for (const Field& field : schema.fields()) {
    void* member = field.MemberOf(record);
    if (field.kind() == Kind::kEmbedded) {
      // Same mapping and same parent path, but the address of the embedded part: its keys are
      // looked up beside those of the enclosing record.
      if (auto failure = FillMembers(*field.record(), mapping, parent, member)) return failure;
      continue;
    }
    const std::string path = JoinPath(parent, field.name());
    const Node* value = mapping.Find(field.name());
    // Runs before the absent case, so a broken pair is reported as such and not as a field that is
    // not set. Only the field that declares the pairing checks it; with both keys absent the
    // normal presence rules apply.
    if (!field.paired_with().empty() &&
        (value != nullptr) != (mapping.Find(field.paired_with()) != nullptr)) {
      return "values for " + Quote(field.paired_with()) + " and " + Quote(field.name()) +
             " should be both provided or both not in " + Quote(parent);
    }
    auto failure = value == nullptr ? FillAbsent(field, path, member)
                                    : FillPresent(field, *value, path, member);
    if (failure) return failure;
  }
  return std::nullopt;
}

// The code point of the well-formed UTF-8 sequence at the start of text (not
// ASCII), with its length; nullopt for a stray, overlong or surrogate encoding.
std::optional<uint32_t> DecodeRune(std::string_view text, size_t& length) {
  const auto lead = static_cast<unsigned char>(text[0]);
  // The lead byte gives the sequence length; 0 marks a continuation byte (0x80 to 0xbf) that has
  // no lead before it. The text must not be empty.
  length = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 0;
  if (length == 0 || length > text.size()) return std::nullopt;
  uint32_t rune = lead & (length == 2 ? 0x1f : length == 3 ? 0x0f : 0x07);
  for (size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[k]);
    if ((next & 0xc0) != 0x80) return std::nullopt;
    // Each continuation byte adds six bits: for c3 a9 the lead leaves 3, and (3 << 6) | 0x29 is
    // 0xe9.
    rune = (rune << 6) | (next & 0x3f);
  }
  // Indexed by length: the smallest code point that needs that many bytes. The pair c0 80 decodes
  // to 0, below 0x80, and is rejected as overlong.
  static constexpr uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (rune < kSmallest[length] || rune > 0x10ffff || (rune >= 0xd800 && rune <= 0xdfff)) {
    return std::nullopt;
  }
  return rune;
}

}  // namespace

bool Schema::HasRequiredMember() const {
  for (const Field& field : fields_) {
    if (MustBePresent(field)) return true;
  }
  return false;
}

std::optional<std::string> FillRecord(const Schema& schema, const Node& mapping, void* record) {
  return FillMembers(schema, mapping, "", record);
}

std::string Quote(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string quoted = "\"";
  size_t i = 0;
  while (i < text.size()) {
    // Unsigned, because a negative char would pass the control character test below and index kHex
    // out of bounds.
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"':
        quoted += "\\\"";
        ++i;
        // Continues the while loop, not the switch, so an escaped character skips the tests below.
        continue;
      case '\\':
        quoted += "\\\\";
        ++i;
        continue;
      case '\a':
        quoted += "\\a";
        ++i;
        continue;
      case '\b':
        quoted += "\\b";
        ++i;
        continue;
      case '\f':
        quoted += "\\f";
        ++i;
        continue;
      case '\n':
        quoted += "\\n";
        ++i;
        continue;
      case '\r':
        quoted += "\\r";
        ++i;
        continue;
      case '\t':
        quoted += "\\t";
        ++i;
        continue;
      case '\v':
        quoted += "\\v";
        ++i;
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7f) {
      quoted += "\\x";
      quoted += kHex[c >> 4];
      quoted += kHex[c & 0xf];
      ++i;
      continue;
    }
    if (c < 0x80) {
      quoted += static_cast<char>(c);
      ++i;
      continue;
    }
    // Multi-byte UTF-8: copy a well-formed sequence, escape a stray byte.
    size_t length = 0;
    const std::optional<uint32_t> rune = DecodeRune(text.substr(i), length);
    if (!rune) {
      quoted += "\\x";
      quoted += kHex[c >> 4];
      quoted += kHex[c & 0xf];
      // Steps over one byte only, so the bytes after it are examined afresh: c3 followed by "A"
      // gives \xc3 and then a plain A.
      ++i;
      continue;
    }
    if (*rune < 0xa0) {  // C1 controls are not printable
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(*rune));
      quoted += escaped;
    } else {
      quoted.append(text.substr(i, length));
    }
    i += length;
  }
  quoted += '"';
  return quoted;
}

}  // namespace corvex::framework::config
