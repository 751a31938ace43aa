// Loose values: values whose kind is known only at run time.
//
// Rows of the relational layer, maps decoded from JSON and documents of the
// document store all hand the service such values. A Value keeps every kind
// distinguishable (a plain integer is not an explicitly 64-bit one, a JSON
// number stays a float), because the document layer stores them differently.
//
// Scalars live inline; lists and maps are shared, reference-counted and cheap
// to copy. Their depth follows the input (JSON texts from other services), so
// destruction, comparison and log text walk them with their pending parts on
// the heap, never by recursion: a value nested as deep as the JSON decoder
// allows is handled on a task's small stack. A Value is safe to read from several threads at once;
// a list or map reached through it must not be changed while another thread reads it.
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvex::common {

class Value;

// The order of a map's keys. Loose maps keep their keys in text order. A
// record written as an embedded document keeps its fields in their declared
// order instead: the document store compares and matches whole embedded
// documents field by field, so readers see a different value when the order
// differs from the one the platform's other writers use.
class KeyOrder {
 public:
  using is_transparent = void;

  // Text order.
  KeyOrder() = default;
  // The declared fields first, in their order, then other keys in text order.
  // The list is not copied: it must outlive every map ordered by it.
  explicit KeyOrder(std::span<const std::string_view> fields) : fields_(fields) {}

  bool operator()(std::string_view a, std::string_view b) const {
    if (!fields_.empty()) {
      const size_t rank_a = Rank(a);
      const size_t rank_b = Rank(b);
      if (rank_a != rank_b) return rank_a < rank_b;
    }
    return a < b;
  }

 private:
  // Position among the declared fields; past the last for other keys.
  size_t Rank(std::string_view key) const {
    size_t i = 0;
    while (i < fields_.size() && fields_[i] != key) ++i;
    return i;
  }

  std::span<const std::string_view> fields_;
};

using List = std::vector<Value>;
// Maps compare equal only with their entries in the same order.
using Map = std::map<std::string, Value, KeyOrder>;
// A map handle: may hold no map, which reads as an empty map.
using MapRef = std::shared_ptr<Map>;
using ListRef = std::shared_ptr<List>;

// An integer that was made 64 bits wide on purpose (Unix seconds, ids): the
// document layer always stores it as int64, while a plain integer is stored in
// 32 bits when it fits.
struct Int64 {
  int64_t value = 0;
  friend bool operator==(const Int64&, const Int64&) = default;
};

// Raw bytes, as opposed to text.
struct Bytes {
  std::string data;
  friend bool operator==(const Bytes&, const Bytes&) = default;
};

// A point in time of the document store, milliseconds since the Unix epoch.
struct Date {
  int64_t unix_millis = 0;
  friend bool operator==(const Date&, const Date&) = default;
};

// The document store's 12-byte document id.
struct ObjectId {
  std::array<uint8_t, 12> bytes{};

  // Exactly 24 hexadecimal digits (either case), else nothing.
  static std::optional<ObjectId> FromHex(std::string_view hex);
  // 24 lower-case hexadecimal digits.
  std::string Hex() const;
  friend bool operator==(const ObjectId&, const ObjectId&) = default;
};

enum class Kind {
  kNull,
  kBool,
  kInt,    // plain signed integer
  kInt64,  // explicitly 64-bit signed integer
  kUint,   // unsigned integer
  kFloat32,
  kFloat64,
  kString,
  kBytes,
  kList,
  kMap,
  kDate,
  kObjectId,
};

class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : data_(b) {}
  Value(int i) : data_(static_cast<int64_t>(i)) {}
  Value(long i) : data_(static_cast<int64_t>(i)) {}
  Value(long long i) : data_(static_cast<int64_t>(i)) {}
  Value(Int64 i) : data_(i) {}
  Value(unsigned u) : data_(static_cast<uint64_t>(u)) {}
  Value(unsigned long u) : data_(static_cast<uint64_t>(u)) {}
  Value(unsigned long long u) : data_(static_cast<uint64_t>(u)) {}
  Value(float f) : data_(f) {}
  Value(double d) : data_(d) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(Bytes b) : data_(std::move(b)) {}
  Value(List l) : data_(std::make_shared<List>(std::move(l))) {}
  Value(ListRef l) : data_(std::move(l)) {}
  Value(Map m) : data_(std::make_shared<Map>(std::move(m))) {}
  Value(MapRef m) : data_(std::move(m)) {}
  Value(Date d) : data_(d) {}
  Value(ObjectId id) : data_(id) {}

  Value(const Value&) = default;
  Value(Value&&) noexcept = default;
  Value& operator=(const Value&) = default;
  Value& operator=(Value&&) noexcept = default;
  ~Value();

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }

  // Typed access; each returns nullptr when the value holds another kind.
  const bool* bool_if() const { return std::get_if<bool>(&data_); }
  const int64_t* int_if() const { return std::get_if<int64_t>(&data_); }
  const Int64* int64_if() const { return std::get_if<Int64>(&data_); }
  const uint64_t* uint_if() const { return std::get_if<uint64_t>(&data_); }
  const float* float32_if() const { return std::get_if<float>(&data_); }
  const double* float64_if() const { return std::get_if<double>(&data_); }
  const std::string* string_if() const { return std::get_if<std::string>(&data_); }
  const Bytes* bytes_if() const { return std::get_if<Bytes>(&data_); }
  const Date* date_if() const { return std::get_if<Date>(&data_); }
  const ObjectId* object_id_if() const { return std::get_if<ObjectId>(&data_); }
  // The shared list or map; nullptr for other kinds (a map value may also
  // carry a null handle, which reads as an empty map).
  const ListRef* list_if() const { return std::get_if<ListRef>(&data_); }
  const MapRef* map_if() const { return std::get_if<MapRef>(&data_); }

  // The value in the default text form of log lines: <nil>, true, 42, 2.5,
  // text as it is, [a b] for lists, map[k:v] for maps.
  std::string ToLogText() const;

  // Deep equality: lists and maps by content, map entries in their order.
  friend bool operator==(const Value& a, const Value& b);

 private:
  // The order of the alternatives follows Kind.
  std::variant<std::monostate, bool, int64_t, Int64, uint64_t, float, double, std::string, Bytes,
               ListRef, MapRef, Date, ObjectId>
      data_;
};

// Writes ToLogText(), so that test failures show values readably.
std::ostream& operator<<(std::ostream& os, const Value& v);

// Reads key from a map handle; absent (null) when the handle holds no map or
// the key is missing.
const Value& Lookup(const MapRef& map, std::string_view key);

}  // namespace corvex::common
