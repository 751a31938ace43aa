#include "lib/mongodb/bson_value.h"

#include <cstring>
#include <limits>

namespace corvex::mongodb {
namespace {

using common::Kind;
using common::List;
using common::Map;
using common::Value;

// The server's own nesting limit; it also stops a map that contains itself.
constexpr int kMaxDepth = 100;

bool Fits32(int64_t n) {
  return n >= std::numeric_limits<int32_t>::min() && n <= std::numeric_limits<int32_t>::max();
}

class Writer {
 public:
  explicit Writer(std::string* error) : error_(error) {}

  bool Entries(const Map& map, bson_t* out, int depth) {
    for (const auto& [key, value] : map) {
      if (!Append(out, key, value, depth)) return false;
    }
    return true;
  }

  bool Append(bson_t* out, std::string_view key, const Value& value, int depth) {
    if (key.find('\0') != std::string_view::npos) return Fail("a field name holds a NUL byte");
    const char* k = key.data();
    const int n = static_cast<int>(key.size());
    bool ok = true;
    switch (value.kind()) {
      case Kind::kNull:
        ok = bson_append_null(out, k, n);
        break;
      case Kind::kBool:
        ok = bson_append_bool(out, k, n, *value.bool_if());
        break;
      case Kind::kInt: {
        const int64_t i = *value.int_if();
        ok = Fits32(i) ? bson_append_int32(out, k, n, static_cast<int32_t>(i))
                       : bson_append_int64(out, k, n, i);
        break;
      }
      case Kind::kInt64:
        ok = bson_append_int64(out, k, n, value.int64_if()->value);
        break;
      case Kind::kUint: {
        const uint64_t u = *value.uint_if();
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
          return Fail("field \"" + std::string(key) + "\": unsigned integer " + std::to_string(u) +
                      " does not fit in int64");
        }
        const auto i = static_cast<int64_t>(u);
        ok = Fits32(i) ? bson_append_int32(out, k, n, static_cast<int32_t>(i))
                       : bson_append_int64(out, k, n, i);
        break;
      }
      case Kind::kFloat32:
        ok = bson_append_double(out, k, n, *value.float32_if());
        break;
      case Kind::kFloat64:
        ok = bson_append_double(out, k, n, *value.float64_if());
        break;
      case Kind::kString: {
        const std::string& s = *value.string_if();
        ok = bson_append_utf8(out, k, n, s.data(), static_cast<int>(s.size()));
        break;
      }
      case Kind::kBytes: {
        const std::string& b = value.bytes_if()->data;
        ok = bson_append_binary(out, k, n, BSON_SUBTYPE_BINARY,
                                reinterpret_cast<const uint8_t*>(b.data()),
                                static_cast<uint32_t>(b.size()));
        break;
      }
      case Kind::kList: {
        const common::ListRef& list = *value.list_if();
        if (!list) {
          ok = bson_append_null(out, k, n);
          break;
        }
        return Array(out, key, *list, depth);
      }
      case Kind::kMap: {
        const common::MapRef& map = *value.map_if();
        if (!map) {
          ok = bson_append_null(out, k, n);
          break;
        }
        return Document(out, key, *map, depth);
      }
      case Kind::kDate:
        ok = bson_append_date_time(out, k, n, value.date_if()->unix_millis);
        break;
      case Kind::kObjectId: {
        bson_oid_t oid;
        std::memcpy(oid.bytes, value.object_id_if()->bytes.data(), sizeof oid.bytes);
        ok = bson_append_oid(out, k, n, &oid);
        break;
      }
    }
    return ok || Overflow(key);
  }

 private:
  bool Document(bson_t* out, std::string_view key, const Map& map, int depth) {
    if (depth >= kMaxDepth) return Fail("documents nest deeper than 100 levels");
    bson_t child;
    if (!bson_append_document_begin(out, key.data(), static_cast<int>(key.size()), &child)) {
      return Overflow(key);
    }
    const bool ok = Entries(map, &child, depth + 1);
    return (bson_append_document_end(out, &child) && ok) || Overflow(key);
  }

  bool Array(bson_t* out, std::string_view key, const List& list, int depth) {
    if (depth >= kMaxDepth) return Fail("documents nest deeper than 100 levels");
    bson_t child;
    if (!bson_append_array_begin(out, key.data(), static_cast<int>(key.size()), &child)) {
      return Overflow(key);
    }
    bool ok = true;
    for (size_t i = 0; ok && i < list.size(); ++i) {
      ok = Append(&child, std::to_string(i), list[i], depth + 1);
    }
    return (bson_append_array_end(out, &child) && ok) || Overflow(key);
  }

  bool Overflow(std::string_view key) {
    return Fail("field \"" + std::string(key) + "\" does not fit in the document");
  }

  // Keeps the first reason: the innermost one says what went wrong.
  bool Fail(std::string reason) {
    if (error_->empty()) *error_ = std::move(reason);
    return false;
  }

  std::string* error_;
};

Value ReadValue(const bson_iter_t& iter);

Map ReadDocument(bson_iter_t* iter) {
  Map map;
  while (bson_iter_next(iter)) {
    map.insert_or_assign(std::string(bson_iter_key(iter), bson_iter_key_len(iter)),
                         ReadValue(*iter));
  }
  return map;
}

List ReadArray(bson_iter_t* iter) {
  List list;
  while (bson_iter_next(iter)) list.push_back(ReadValue(*iter));
  return list;
}

Value ReadValue(const bson_iter_t& iter) {
  switch (bson_iter_type(&iter)) {
    case BSON_TYPE_DOUBLE:
      return bson_iter_double(&iter);
    case BSON_TYPE_UTF8: {
      uint32_t length = 0;
      const char* text = bson_iter_utf8(&iter, &length);
      return std::string(text, length);
    }
    case BSON_TYPE_DOCUMENT: {
      bson_iter_t child;
      if (!bson_iter_recurse(&iter, &child)) return Map{};
      return ReadDocument(&child);
    }
    case BSON_TYPE_ARRAY: {
      bson_iter_t child;
      if (!bson_iter_recurse(&iter, &child)) return List{};
      return ReadArray(&child);
    }
    case BSON_TYPE_BINARY: {
      bson_subtype_t subtype;
      uint32_t length = 0;
      const uint8_t* data = nullptr;
      bson_iter_binary(&iter, &subtype, &length, &data);
      return common::Bytes{std::string(reinterpret_cast<const char*>(data), length)};
    }
    case BSON_TYPE_OID: {
      common::ObjectId id;
      std::memcpy(id.bytes.data(), bson_iter_oid(&iter)->bytes, id.bytes.size());
      return id;
    }
    case BSON_TYPE_BOOL:
      return bson_iter_bool(&iter);
    case BSON_TYPE_DATE_TIME:
      return common::Date{bson_iter_date_time(&iter)};
    case BSON_TYPE_INT32:
      return static_cast<int>(bson_iter_int32(&iter));
    case BSON_TYPE_INT64:
      return common::Int64{bson_iter_int64(&iter)};
    case BSON_TYPE_TIMESTAMP: {
      uint32_t seconds = 0;
      uint32_t increment = 0;
      bson_iter_timestamp(&iter, &seconds, &increment);
      return common::Int64{
          static_cast<int64_t>((static_cast<uint64_t>(seconds) << 32) | increment)};
    }
    case BSON_TYPE_DECIMAL128: {
      bson_decimal128_t decimal;
      char text[BSON_DECIMAL128_STRING];
      if (!bson_iter_decimal128(&iter, &decimal)) return Value();
      bson_decimal128_to_string(&decimal, text);
      return std::string(text);
    }
    default:
      return Value();
  }
}

}  // namespace

bool AppendMap(const Map& map, bson_t* out, std::string* error) {
  return Writer(error).Entries(map, out, 0);
}

bool AppendValue(bson_t* out, std::string_view key, const Value& value, std::string* error) {
  return Writer(error).Append(out, key, value, 0);
}

Map BsonToMap(const bson_t& document) {
  bson_iter_t iter;
  if (!bson_iter_init(&iter, &document)) return {};
  return ReadDocument(&iter);
}

}  // namespace corvex::mongodb
