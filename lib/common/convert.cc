#include "lib/common/convert.h"

#include <cmath>
#include <limits>
#include <string_view>

#include "lib/common/json.h"

namespace corvex::common {
namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Strict decimal: [+-]digits, nothing else. Out-of-range values saturate.
int64_t ParseDecimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return 0;
  // Accumulate as a negative number so that INT64_MIN fits.
  int64_t value = 0;
  bool overflow = false;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    int digit = c - '0';
    if (!overflow) {
      if (value < (kMin + digit) / 10) {
        overflow = true;
      } else {
        value = value * 10 - digit;
      }
    }
  }
  if (overflow) return negative ? kMin : kMax;
  if (negative) return value;
  return value == kMin ? kMax : -value;
}

int64_t TruncateFloat(double f) {
  // 2^63 is exactly representable; anything outside [-2^63, 2^63) or NaN
  // gives INT64_MIN, as a hardware conversion of such values does.
  constexpr double kLimit = 9223372036854775808.0;
  if (!(f >= -kLimit && f < kLimit)) return kMin;
  return static_cast<int64_t>(f);
}

// The integer of an integer, float or text value; nullopt for other kinds.
std::optional<int64_t> NumberOf(const Value& v) {
  switch (v.kind()) {
    case Kind::kInt:
      return *v.int_if();
    case Kind::kInt64:
      return v.int64_if()->value;
    case Kind::kFloat32:
      return TruncateFloat(*v.float32_if());
    case Kind::kFloat64:
      return TruncateFloat(*v.float64_if());
    case Kind::kString:
      return ParseDecimal(*v.string_if());
    default:
      return std::nullopt;
  }
}

}  // namespace

int64_t Int64All(const Value& num) { return NumberOf(num).value_or(0); }

int64_t IntAllDef(const Value& num, int64_t defaultNum) {
  return NumberOf(num).value_or(defaultNum);
}

int64_t IntAll(const Value& num) { return IntAllDef(num, 0); }

std::string ObjToString(const Value& old) {
  const std::string* text = old.string_if();
  return text ? *text : std::string();
}

MapRef ObjToMap(const Value& obj) {
  if (const MapRef* map = obj.map_if()) return *map;
  const std::string* text = obj.string_if();
  if (!text) return nullptr;
  std::string json = *text;
  for (char& c : json) {
    if (c == '\'') c = '"';
  }
  std::optional<Value> decoded = ParseJson(json);
  if (!decoded) return std::make_shared<Map>();
  if (decoded->is_null()) return nullptr;
  if (const MapRef* map = decoded->map_if()) return *map;
  return std::make_shared<Map>();
}

}  // namespace corvex::common
