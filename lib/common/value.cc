#include "lib/common/value.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <ostream>
#include <system_error>
#include <utility>
#include <vector>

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

void AppendBytes(std::string& out, const std::string& data) {
  out += '[';
  for (size_t i = 0; i < data.size(); ++i) {
    if (i > 0) out += ' ';
    out += std::to_string(static_cast<unsigned char>(data[i]));
  }
  out += ']';
}

// What is left to print: a value, or a piece of punctuation or a key.
using LogStep = std::variant<const Value*, std::string_view>;

void AppendScalarLogText(std::string& out, const Value& v) {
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
    case Kind::kDate:
      out += std::to_string(v.date_if()->unix_millis);
      return;
    case Kind::kObjectId:
      out += "ObjectID(\"";
      out += v.object_id_if()->Hex();
      out += "\")";
      return;
    case Kind::kList:
    case Kind::kMap:
      return;
  }
}

void AppendLogText(std::string& out, const Value& root) {
  // The steps are taken from the back, so each container pushes its parts
  // last to first.
  std::vector<LogStep> steps{&root};
  while (!steps.empty()) {
    const LogStep step = steps.back();
    steps.pop_back();
    if (const std::string_view* text = std::get_if<std::string_view>(&step)) {
      out += *text;
      continue;
    }
    const Value& v = *std::get<const Value*>(step);
    if (const ListRef* list = v.list_if()) {
      out += '[';
      steps.emplace_back("]");
      const size_t size = *list ? (*list)->size() : 0;
      for (size_t i = size; i-- > 0;) {
        steps.emplace_back(&(**list)[i]);
        if (i > 0) steps.emplace_back(" ");
      }
    } else if (const MapRef* map = v.map_if()) {
      out += "map[";
      steps.emplace_back("]");
      if (*map) {
        for (auto it = (*map)->rbegin(); it != (*map)->rend(); ++it) {
          steps.emplace_back(&it->second);
          steps.emplace_back(":");
          steps.emplace_back(std::string_view(it->first));
          if (std::next(it) != (*map)->rend()) steps.emplace_back(" ");
        }
      }
    } else {
      AppendScalarLogText(out, v);
    }
  }
}

// The handles that values destroyed during the drain running on this thread
// gave up, still to be dropped; null when no drain runs. A plain pointer, so
// that values destroyed while the thread or the process ends never meet a
// destroyed list.
thread_local std::vector<std::shared_ptr<void>>* active_drain = nullptr;

// Sizes of the lists and maps a and b hold (a handle without one reads as
// empty); nullopt for two handles of the same container, which need no look.
template <class Ref>
std::optional<std::pair<size_t, size_t>> Sizes(const Ref& a, const Ref& b) {
  if (a == b) return std::nullopt;
  return std::make_pair(a ? a->size() : 0, b ? b->size() : 0);
}

}  // namespace

Value::~Value() {
  std::shared_ptr<void> container;
  if (ListRef* list = std::get_if<ListRef>(&data_)) {
    container = std::move(*list);
  } else if (MapRef* map = std::get_if<MapRef>(&data_)) {
    container = std::move(*map);
  }
  if (!container) return;
  if (active_drain != nullptr) {
    active_drain->push_back(std::move(container));
    return;
  }
  // Dropping a container destroys its values, whose own containers land in
  // `pending` instead of being destroyed inside this one: one level at a time.
  std::vector<std::shared_ptr<void>> pending;
  active_drain = &pending;
  container.reset();
  while (!pending.empty()) {
    std::shared_ptr<void> next = std::move(pending.back());
    pending.pop_back();
    next.reset();
  }
  active_drain = nullptr;
}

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
  std::vector<std::pair<const Value*, const Value*>> pending{{&a, &b}};
  while (!pending.empty()) {
    const auto [x, y] = pending.back();
    pending.pop_back();
    if (x->kind() != y->kind()) return false;
    if (const ListRef* left = x->list_if()) {
      const ListRef& right = *y->list_if();
      const auto sizes = Sizes(*left, right);
      if (!sizes) continue;
      if (sizes->first != sizes->second) return false;
      for (size_t i = 0; i < sizes->first; ++i) pending.emplace_back(&(**left)[i], &(*right)[i]);
    } else if (const MapRef* left = x->map_if()) {
      const MapRef& right = *y->map_if();
      const auto sizes = Sizes(*left, right);
      if (!sizes) continue;
      if (sizes->first != sizes->second) return false;
      if (sizes->first == 0) continue;
      for (auto l = (*left)->begin(), r = right->begin(); l != (*left)->end(); ++l, ++r) {
        if (l->first != r->first) return false;
        pending.emplace_back(&l->second, &r->second);
      }
    } else if (!(x->data_ == y->data_)) {
      return false;
    }
  }
  return true;
}

std::ostream& operator<<(std::ostream& os, const Value& v) { return os << v.ToLogText(); }

const Value& Lookup(const MapRef& map, std::string_view key) {
  static const Value kAbsent;
  if (!map) return kAbsent;
  auto it = map->find(key);
  return it == map->end() ? kAbsent : it->second;
}

}  // namespace corvex::common
