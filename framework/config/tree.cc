/*
 * Reads a configuration file and turns its YAML, JSON or TOML text into one common tree of Node
 * values. ReadTree loads the bytes, picks the format from the path and hands over to ParseTree,
 * which runs the matching library parser; a recursive From function then copies the library's
 * document into Nodes. YAML scalars need typing rules of their own here, while JSON and TOML
 * values keep the types their parsers give them. Failures come back as a reason string, with
 * nullopt for success, and the output node is assigned only once parsing has succeeded.
 */
#include "framework/config/tree.h"

#include <fcntl.h>
#include <toml++/toml.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

namespace corvex::framework::config {
namespace {

// Returned for YAML and JSON alike; callers compare the exact text.
constexpr char kNotMapping[] = "only map-like configs are supported";

Node Null() { return Node{}; }

Node Text(std::string value) {
  Node node;
  node.type = Node::Type::kText;
  node.text = std::move(value);
  return node;
}

Node Integer(int64_t value) {
  Node node;
  node.type = Node::Type::kInteger;
  node.integer = value;
  return node;
}

Node Real(double value) {
  Node node;
  node.type = Node::Type::kReal;
  node.real = value;
  return node;
}

Node Flag(bool value) {
  Node node;
  node.type = Node::Type::kFlag;
  node.flag = value;
  return node;
}

Node List() {
  Node node;
  node.type = Node::Type::kList;
  return node;
}

Node Mapping() {
  Node node;
  node.type = Node::Type::kMapping;
  return node;
}

// Empty input is false, so a lone "+" or "-" doesn't count as a number. The loop variable is
// unsigned because the cctype functions are undefined for negative char values.
bool AllOf(std::string_view s, int (*pred)(int)) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}

int IsOctal(int c) { return c >= '0' && c <= '7'; }

// An integer too large for 64 bits is still a number, so it becomes a real:
// a text member then reports a mismatch, as for any number.
Node IntegerFromDigits(std::string_view digits, int base, bool negative) {
  // Callers pass digits already checked against the base, without sign or prefix, so running out
  // of range is the one way from_chars can fail here.
  uint64_t magnitude = 0;
  const std::from_chars_result parsed =
      std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  // The negative side reaches one further: 9223372036854775808 fits with a minus sign and is too
  // large without one.
  const uint64_t limit = negative ? uint64_t{std::numeric_limits<int64_t>::max()} + 1
                                  : std::numeric_limits<int64_t>::max();
  if (parsed.ec == std::errc() && magnitude <= limit) {
    // Negating in unsigned arithmetic avoids signed overflow. For a magnitude of 2^63, 0 -
    // magnitude is again 2^63, which converts to INT64_MIN.
    return Integer(negative ? static_cast<int64_t>(0 - magnitude)
                            : static_cast<int64_t>(magnitude));
  }
  double value = 0;
  if (base == 10) {
    value = std::strtod(std::string(digits).c_str(), nullptr);
  } else {
    // Builds the octal or hexadecimal value digit by digit in floating point, where it can lose
    // precision but not wrap. For example, 'f' adds 'f' - 'a' + 10 = 15.
    for (char c : digits) {
      const auto u = static_cast<unsigned char>(c);
      value = value * base + (std::isdigit(u) ? u - '0' : std::tolower(u) - 'a' + 10);
    }
  }
  return Real(negative ? -value : value);
}

// Returns nullopt for whatever is not an integer, so the caller can try the next type.
std::optional<Node> CoreInteger(std::string_view s) {
  bool negative = false;
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
    // A sign is allowed only before decimal digits. "-0x1F" is refused here and by CoreReal, and
    // ends up as text.
    if (AllOf(body, [](int c) { return std::isdigit(c); }))
      return IntegerFromDigits(body, 10, negative);
    return std::nullopt;
  }
  // Decimal is tried before the prefixed forms, so a leading zero has no meaning: "010" is ten.
  // Octal needs the 0o prefix.
  if (AllOf(body, [](int c) { return std::isdigit(c); })) return IntegerFromDigits(body, 10, false);
  if (body.size() > 2 && body[0] == '0' && body[1] == 'o' && AllOf(body.substr(2), IsOctal)) {
    return IntegerFromDigits(body.substr(2), 8, false);
  }
  if (body.size() > 2 && body[0] == '0' && body[1] == 'x' &&
      AllOf(body.substr(2), [](int c) { return std::isxdigit(c); })) {
    return IntegerFromDigits(body.substr(2), 16, false);
  }
  return std::nullopt;
}

// [-+]? ( . digits | digits ( . digits? )? ) ( [eE] [-+]? digits )?, and the
// infinity and not-a-number spellings.
std::optional<Node> CoreReal(std::string_view s) {
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    const double inf = std::numeric_limits<double>::infinity();
    return Real(negative ? -inf : inf);
  }
  // Compares s rather than body, because not-a-number takes no sign: "+.nan" falls through and
  // becomes text.
  if (s == ".nan" || s == ".NaN" || s == ".NAN")
    return Real(std::numeric_limits<double>::quiet_NaN());
  size_t i = 0;
  // Advances i past a run of digits and returns its length, so the checks below can tell a missing
  // part from a present one.
  auto digits = [&] {
    size_t start = i;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i;
    return i - start;
  };
  size_t whole = digits();
  size_t fraction = 0;
  if (i < body.size() && body[i] == '.') {
    ++i;
    fraction = digits();
  }
  // One side of the point may be empty, but not both: "5." and ".5" pass, "." does not.
  if (whole == 0 && fraction == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    if (digits() == 0) return std::nullopt;
  }
  // The whole string must be used up. "12:30" stops at the colon and "1e3x" at the x, so both stay
  // text.
  if (i != body.size()) return std::nullopt;
  // The shape is already checked, so strtod never sees the hexadecimal or infinity spellings it
  // would also accept. It gets s, not body, and so applies the sign itself.
  return Real(std::strtod(std::string(s).c_str(), nullptr));
}

// The order matters: CoreReal would also accept "5", so integers must be tried first. Text is what
// remains when nothing else fits.
Node ResolvePlainScalar(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Null();
  if (s == "true" || s == "True" || s == "TRUE") return Flag(true);
  if (s == "false" || s == "False" || s == "FALSE") return Flag(false);
  if (auto integer = CoreInteger(s)) return *integer;
  if (auto real = CoreReal(s)) return *real;
  return Text(s);
}

Node ResolveScalar(const YAML::Node& yaml) {
  const std::string& tag = yaml.Tag();
  const std::string& value = yaml.Scalar();
  // "!" marks a quoted or block scalar: always text.
  if (tag == "!" || tag == "tag:yaml.org,2002:str") return Text(value);
  Node resolved = ResolvePlainScalar(value);
  // An explicit int tag on something that is no integer keeps the original spelling as text, so
  // "!!int 1.5" becomes "1.5" and not a real.
  if (tag == "tag:yaml.org,2002:int" && resolved.type != Node::Type::kInteger) return Text(value);
  // "!!float 5" resolves to the integer 5 first and is widened here. Other values under this tag
  // keep their resolved type.
  if (tag == "tag:yaml.org,2002:float" && resolved.type == Node::Type::kInteger) {
    return Real(static_cast<double>(resolved.integer));
  }
  return resolved;
}

Node FromYaml(const YAML::Node& yaml) {
  switch (yaml.Type()) {
    case YAML::NodeType::Scalar:
      return ResolveScalar(yaml);
    case YAML::NodeType::Sequence: {
      Node list = List();
      for (const auto& item : yaml) list.items.push_back(FromYaml(item));
      return list;
    }
    case YAML::NodeType::Map: {
      Node mapping = Mapping();
      for (const auto& entry : yaml) {
        // A key that is itself a list or a mapping can match no member.
        if (!entry.first.IsScalar() && !entry.first.IsNull()) continue;
        // Set replaces an earlier value, so the last of several equal keys wins.
        mapping.Set(entry.first.Scalar(), FromYaml(entry.second));
      }
      return mapping;
    }
    default:
      // A quoted empty or "null" scalar is text; only plain null forms are null.
      if (yaml.Tag() == "!") return Text(yaml.Scalar());
      return Null();
  }
}

Node FromJson(const nlohmann::json& json) {
  using Kind = nlohmann::json::value_t;
  switch (json.type()) {
    case Kind::string:
      return Text(json.get<std::string>());
    case Kind::boolean:
      return Flag(json.get<bool>());
    case Kind::number_integer:
      return Integer(json.get<int64_t>());
    // The library stores non-negative integers as unsigned, so an ordinary 2000 arrives here and
    // must be narrowed to a signed integer. Only values above INT64_MAX turn into reals.
    case Kind::number_unsigned: {
      const uint64_t value = json.get<uint64_t>();
      if (value <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return Integer(static_cast<int64_t>(value));
      }
      return Real(static_cast<double>(value));
    }
    case Kind::number_float:
      return Real(json.get<double>());
    case Kind::array: {
      Node list = List();
      for (const auto& item : json) list.items.push_back(FromJson(item));
      return list;
    }
    case Kind::object: {
      Node mapping = Mapping();
      for (const auto& [key, value] : json.items()) mapping.Set(key, FromJson(value));
      return mapping;
    }
    default:
      return Null();
  }
}

Node FromToml(const toml::node& toml) {
  // Each as_ call gives a null pointer when the node is of another type, so the chain tries one
  // kind after the other.
  if (const auto* table = toml.as_table()) {
    Node mapping = Mapping();
    for (const auto& [key, value] : *table) mapping.Set(std::string(key.str()), FromToml(value));
    return mapping;
  }
  if (const auto* array = toml.as_array()) {
    Node list = List();
    for (const auto& item : *array) list.items.push_back(FromToml(item));
    return list;
  }
  if (const auto* text = toml.as_string()) return Text(text->get());
  if (const auto* integer = toml.as_integer()) return Integer(integer->get());
  if (const auto* real = toml.as_floating_point()) return Real(real->get());
  if (const auto* flag = toml.as_boolean()) return Flag(flag->get());
  // Dates and times: their TOML spelling, as a JSON rendering would give.
  std::ostringstream spelled;
  toml.visit([&spelled](const auto& value) { spelled << value; });
  return Text(spelled.str());
}

std::optional<std::string> ParseYaml(const std::string& text, Node& out) {
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    return std::string(e.what());
  }
  // Checked before out is assigned, so a list, a bare scalar or an empty document leaves the
  // caller's node as it was.
  if (!root.IsMap()) return std::string(kNotMapping);
  out = FromYaml(root);
  return std::nullopt;
}

// Deeper than any configuration; FromJson walks the document recursively, so
// a deeper one would exhaust the stack instead of failing the load. (YAML and
// TOML texts are bounded by their parsers.)
constexpr int kMaxJsonNesting = 1000;

std::optional<std::string> ParseJson(const std::string& text, Node& out) {
  nlohmann::json root;
  // Tells the callback's own length_error from one thrown by a library container, which is
  // rethrown below instead of being reported as nesting.
  bool too_deep = false;
  try {
    // The callback runs while the text is being parsed, so its exception stops the work before the
    // rest is built and before FromJson can recurse.
    root = nlohmann::json::parse(
        text, [&too_deep](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
          if (depth > kMaxJsonNesting) {
            too_deep = true;
            throw std::length_error("nesting");
          }
          return true;
        });
  } catch (const nlohmann::json::exception& e) {
    return std::string(e.what());
  } catch (const std::length_error&) {
    if (!too_deep) throw;
    return "json nested deeper than " + std::to_string(kMaxJsonNesting) + " levels";
  }
  if (!root.is_object()) return std::string(kNotMapping);
  out = FromJson(root);
  return std::nullopt;
}

std::optional<std::string> ParseToml(const std::string& text, Node& out) {
  try {
    // The parser returns a table by type, so no check for a mapping is needed.
    toml::table root = toml::parse(text);
    out = FromToml(root);
  } catch (const toml::parse_error& e) {
    const auto& at = e.source().begin;
    return std::string(e.description()) + " (line " + std::to_string(at.line) + ", column " +
           std::to_string(at.column) + ")";
  }
  return std::nullopt;
}

// Reads the whole file; the reason names the failing step like a system
// error does ("open x: no such file or directory").
std::optional<std::string> ReadFile(const std::string& path, std::string& out) {
  auto failure = [&path](const char* step) {
    // errno must be read before any other call can change it. The first letter is then lowered,
    // turning "No such file or directory" into "no such file or directory".
    std::string reason = std::strerror(errno);
    if (!reason.empty())
      reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    return std::string(step) + " " + path + ": " + reason;
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failure("open");
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A signal may interrupt the read before any data arrives; that is no failure, so the read is
    // repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The reason is taken before close, which could overwrite errno. A directory typically gets
      // this far, as it can be opened for reading but not read.
      auto reason = failure("read");
      ::close(fd);
      return reason;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  out = std::move(text);
  return std::nullopt;
}

}  // namespace

// Compares names exactly, including letter case. The result points into this node's own entries,
// so it must not be used after the node is gone.
const Node* Node::Find(std::string_view key) const {
  for (const auto& [name, value] : entries) {
    if (name == key) return &value;
  }
  return nullptr;
}

// Keeps names unique, which lets Find stop at the first match. A repeated key keeps its original
// position and takes the new value.
void Node::Set(std::string key, Node value) {
  for (auto& [name, existing] : entries) {
    if (name == key) {
      existing = std::move(value);
      return;
    }
  }
  entries.push_back(Entry{std::move(key), std::move(value)});
}

std::optional<Format> FormatOfPath(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  // Cutting off the directories first keeps a dot in them from counting: "etc.yaml/corvex" leaves
  // "corvex", which has no extension.
  const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = base.find_last_of('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string extension(base.substr(dot + 1));
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (extension == "json") return Format::kJson;
  if (extension == "toml") return Format::kToml;
  if (extension == "yaml" || extension == "yml") return Format::kYaml;
  return std::nullopt;
}

std::optional<std::string> ParseTree(Format format, const std::string& text, Node& out) {
  switch (format) {
    case Format::kYaml:
      return ParseYaml(text, out);
    case Format::kJson:
      return ParseJson(text, out);
    case Format::kToml:
      return ParseToml(text, out);
  }
  // Reached only if format holds a value outside the three cases above.
  return std::string("unknown format");
}

std::optional<std::string> ReadTree(const std::string& path, Node& out) {
  std::string text;
  // The file is read before its extension is looked at, so a missing file with an unknown
  // extension reports the failed open.
  if (auto failure = ReadFile(path, text)) return failure;
  const std::optional<Format> format = FormatOfPath(path);
  if (!format) return "unrecognized file type: " + path;
  return ParseTree(*format, text, out);
}

}  // namespace corvex::framework::config
