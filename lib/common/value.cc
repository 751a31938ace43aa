#include "lib/common/value.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ostream>
#include <system_error>

namespace corvex::common {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends a float the way log lines of the platform print one: the shortest
// digits that read back as the same number, in plain notation while the
// decimal exponent lies in [-4, 6), otherwise as d.ddde+XX (1e+06, 2.5e-05).
template <class F>
void AppendFloat(std::string& out, F value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  if (ec != std::errc()) return;
  // buf holds [-]d[.ddd]e[+-]XX: split it into sign, digits and exponent.
  std::string_view sci(buf, end - buf);
  bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e + 1);
  bool exp_negative = exp_text.front() == '-';
  std::from_chars(exp_text.data() + 1, exp_text.data() + exp_text.size(), exponent);
  if (exp_negative) exponent = -exponent;

  if (negative) out += '-';
  if (exponent < -4 || exponent >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exponent < 0 ? '-' : '+';
    int magnitude = exponent < 0 ? -exponent : exponent;
    if (magnitude < 10) out += '0';
    out += std::to_string(magnitude);
    return;
  }
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out += digits;
    return;
  }
  size_t int_digits = static_cast<size_t>(exponent) + 1;
  if (digits.size() <= int_digits) {
    out += digits;
    out.append(int_digits - digits.size(), '0');
  } else {
    out.append(digits, 0, int_digits);
    out += '.';
    out.append(digits, int_digits);
  }
}

void AppendLogText(std::string& out, const Value& v);

void AppendBytes(std::string& out, const std::string& data) {
  out += '[';
  for (size_t i = 0; i < data.size(); ++i) {
    if (i > 0) out += ' ';
    out += std::to_string(static_cast<unsigned char>(data[i]));
  }
  out += ']';
}

void AppendLogText(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::kNull:
      out += "<nil>";
      return;
    case Kind::kBool:
      out += *v.bool_if() ? "true" : "false";
      return;
    case Kind::kInt:
      out += std::to_string(*v.int_if());
      return;
    case Kind::kInt64:
      out += std::to_string(v.int64_if()->value);
      return;
    case Kind::kUint:
      out += std::to_string(*v.uint_if());
      return;
    case Kind::kFloat32:
      AppendFloat(out, *v.float32_if());
      return;
    case Kind::kFloat64:
      AppendFloat(out, *v.float64_if());
      return;
    case Kind::kString:
      out += *v.string_if();
      return;
    case Kind::kBytes:
      AppendBytes(out, v.bytes_if()->data);
      return;
    case Kind::kList: {
      out += '[';
      const ListRef& list = *v.list_if();
      if (list) {
        bool first = true;
        for (const Value& item : *list) {
          if (!first) out += ' ';
          first = false;
          AppendLogText(out, item);
        }
      }
      out += ']';
      return;
    }
    case Kind::kMap: {
      out += "map[";
      const MapRef& map = *v.map_if();
      if (map) {
        bool first = true;
        for (const auto& [key, item] : *map) {
          if (!first) out += ' ';
          first = false;
          out += key;
          out += ':';
          AppendLogText(out, item);
        }
      }
      out += ']';
      return;
    }
    case Kind::kDate:
      out += std::to_string(v.date_if()->unix_millis);
      return;
    case Kind::kObjectId:
      out += "ObjectID(\"";
      out += v.object_id_if()->Hex();
      out += "\")";
      return;
  }
}

bool MapsEqual(const MapRef& a, const MapRef& b) {
  if (a == b) return true;
  // A handle without a map reads as an empty map.
  if (!a) return b->empty();
  if (!b) return a->empty();
  return *a == *b;
}

bool ListsEqual(const ListRef& a, const ListRef& b) {
  if (a == b) return true;
  if (!a) return b->empty();
  if (!b) return a->empty();
  return *a == *b;
}

}  // namespace

std::optional<ObjectId> ObjectId::FromHex(std::string_view hex) {
  if (hex.size() != 24) return std::nullopt;
  ObjectId id;
  for (size_t i = 0; i < 12; ++i) {
    int high = HexDigit(hex[2 * i]);
    int low = HexDigit(hex[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    id.bytes[i] = static_cast<uint8_t>(high * 16 + low);
  }
  return id;
}

std::string ObjectId::Hex() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(24, '0');
  for (size_t i = 0; i < 12; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

std::string Value::ToLogText() const {
  std::string out;
  AppendLogText(out, *this);
  return out;
}

bool operator==(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::kList:
      return ListsEqual(*a.list_if(), *b.list_if());
    case Kind::kMap:
      return MapsEqual(*a.map_if(), *b.map_if());
    default:
      return a.data_ == b.data_;
  }
}

std::ostream& operator<<(std::ostream& os, const Value& v) { return os << v.ToLogText(); }

const Value& Lookup(const MapRef& map, std::string_view key) {
  static const Value kAbsent;
  if (!map) return kAbsent;
  auto it = map->find(key);
  return it == map->end() ? kAbsent : it->second;
}

}  // namespace corvex::common
