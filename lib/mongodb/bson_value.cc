/*
 * Converts loose values to libbson documents and back. Writing runs one loop over a stack of open
 * frames: AppendMap starts it with a map's entries, AppendValue with a single key and value, and
 * each nested map or list becomes a frame that is begun, filled and ended in turn. A failed write
 * ends the frames still open and leaves its reason in the caller's string. Reading is recursive
 * instead, from BsonToMap down through nested documents and arrays, and has no error result: what
 * cannot be read comes back empty or null.
 */
#include "lib/mongodb/bson_value.h"

#include <cstring>
#include <deque>
#include <limits>
#include <string>

namespace corvex::mongodb {
namespace {

using common::Kind;
using common::List;
using common::Map;
using common::Value;

// The server's own nesting limit; it also stops a map that contains itself.
constexpr size_t kMaxDepth = 100;

// Both ends are included: 2147483647 is written as int32, 2147483648 as int64.
bool Fits32(int64_t n) {
  return n >= std::numeric_limits<int32_t>::min() && n <= std::numeric_limits<int32_t>::max();
}

// Writes maps and lists without recursion: the open embedded documents and
// arrays are frames on the heap, so writing a value as deep as the server
// takes costs a task's stack no more than a flat one.
class Writer {
 public:
  explicit Writer(std::string* error) : error_(error) {}

  // The frame keeps an iterator into `map`, so the map must not change until this returns.
  bool Entries(const Map& map, bson_t* out) {
    Frame root;
    root.target = out;
    root.map = &map;
    root.next_entry = map.begin();
    return Walk(std::move(root));
  }

  bool Append(bson_t* out, std::string_view key, const Value& value) {
    Frame root;
    root.target = out;
    root.single_key = key;
    root.single = &value;
    return Walk(std::move(root));
  }

 private:
  // One document or array being written: the entries of a map, the items of
  // a list, or, at the root, one key and value.
  struct Frame {
    // Set for a child only once its frame is in the deque; taken earlier, the address would be
    // that of a local frame about to go away.
    bson_t* target = nullptr;  // the caller's document at the root, else &child
    bson_t child{};
    std::string key;  // under which child goes into its parent
    const Map* map = nullptr;
    Map::const_iterator next_entry;
    const List* list = nullptr;
    size_t next_item = 0;
    std::string_view single_key;
    const Value* single = nullptr;
  };

  // The frame's next key and value; false when it has none left.
  static bool Next(Frame& frame, std::string& key, const Value*& value) {
    if (frame.map != nullptr) {
      if (frame.next_entry == frame.map->end()) return false;
      key = frame.next_entry->first;
      value = &frame.next_entry->second;
      ++frame.next_entry;
      return true;
    }
    if (frame.list != nullptr) {
      if (frame.next_item == frame.list->size()) return false;
      // A BSON array is stored as a document keyed by position, so the third item goes under "2".
      key = std::to_string(frame.next_item);
      value = &(*frame.list)[frame.next_item];
      ++frame.next_item;
      return true;
    }
    if (frame.single == nullptr) return false;
    key = frame.single_key;
    value = frame.single;
    // Clearing it makes the next call return false, which ends the walk after this one value.
    frame.single = nullptr;
    return true;
  }

  bool Walk(Frame root) {
    // A deque, because frames must not move: libbson keeps a pointer from
    // each open child document to its parent.
    std::deque<Frame> open;
    open.push_back(std::move(root));
    std::string key;
    const Value* value = nullptr;
    while (true) {
      Frame& top = open.back();
      if (!Next(top, key, value)) {
        // The root's target belongs to the caller and was not begun here, so it is not ended
        // either.
        if (open.size() == 1) return true;
        Frame& parent = open[open.size() - 2];
        const bool ended = top.list != nullptr
                               ? bson_append_array_end(parent.target, &top.child)
                               : bson_append_document_end(parent.target, &top.child);
        // Taken out before the pop destroys the frame, as the error message still needs it. The
        // pop comes before Abandon so that this child is not ended a second time.
        const std::string done_key = std::move(top.key);
        open.pop_back();
        if (!ended) return Abandon(open, Overflow(done_key));
        continue;
      }
      // BSON stores a field name as NUL-terminated text, so a NUL inside would cut the name short.
      if (key.find('\0') != std::string::npos) {
        return Abandon(open, Fail("a field name holds a NUL byte"));
      }
      const common::ListRef* list = value->list_if();
      const common::MapRef* map = value->map_if();
      // An empty list or map still counts as a container: it is begun here and ended on the next
      // turn, giving an empty array or document. A handle that holds nothing goes to AppendScalar
      // and becomes null.
      const bool container = (list != nullptr && *list) || (map != nullptr && *map);
      if (!container) {
        if (!AppendScalar(top.target, key, *value)) return Abandon(open, false);
        continue;
      }
      // The root is not counted: with 100 children open the deque holds 101 frames, and one more
      // level is refused.
      if (open.size() - 1 >= kMaxDepth) {
        return Abandon(open, Fail("documents nest deeper than 100 levels"));
      }
      Frame child;
      child.key = key;
      if (list != nullptr) {
        child.list = list->get();
      } else {
        child.map = map->get();
        child.next_entry = child.map->begin();
      }
      bson_t* parent = top.target;
      // Pushed before the child is begun, so that libbson is given the address the child keeps
      // until it is ended.
      open.push_back(std::move(child));
      Frame& opened = open.back();
      const int n = static_cast<int>(opened.key.size());
      const bool begun =
          opened.list != nullptr
              ? bson_append_array_begin(parent, opened.key.data(), n, &opened.child)
              : bson_append_document_begin(parent, opened.key.data(), n, &opened.child);
      if (!begun) {
        const std::string failed_key = std::move(opened.key);
        // A child that was never begun must not be ended, so its frame goes before Abandon ends
        // the others.
        open.pop_back();
        return Abandon(open, Overflow(failed_key));
      }
      opened.target = &opened.child;
    }
  }

  // Ends the documents still open after a failure, so that the caller's
  // document is whole again (with a part of the entries); returns `result`.
  static bool Abandon(std::deque<Frame>& open, bool result) {
    // Innermost first, since ending a child completes it inside its parent, which must still be
    // open. The results are ignored because the walk has already failed.
    while (open.size() > 1) {
      Frame& top = open.back();
      bson_t* parent = open[open.size() - 2].target;
      if (top.list != nullptr) {
        bson_append_array_end(parent, &top.child);
      } else {
        bson_append_document_end(parent, &top.child);
      }
      open.pop_back();
    }
    return result;
  }

  // A value that is not a list or map with content: written in place.
  bool AppendScalar(bson_t* out, std::string_view key, const Value& value) {
    const char* k = key.data();
    const int n = static_cast<int>(key.size());
    bool ok = true;
    switch (value.kind()) {
      case Kind::kNull:
      case Kind::kList:  // a handle without a list
      case Kind::kMap:   // a handle without a map
        ok = bson_append_null(out, k, n);
        break;
      case Kind::kBool:
        ok = bson_append_bool(out, k, n, *value.bool_if());
        break;
      case Kind::kInt: {
        const int64_t i = *value.int_if();
        // 5 becomes int32 and 5000000000 becomes int64; the latter reads back as an Int64, not as
        // a plain integer.
        ok = Fits32(i) ? bson_append_int32(out, k, n, static_cast<int32_t>(i))
                       : bson_append_int64(out, k, n, i);
        break;
      }
      case Kind::kInt64:
        ok = bson_append_int64(out, k, n, value.int64_if()->value);
        break;
      case Kind::kUint: {
        const uint64_t u = *value.uint_if();
        // Compared as unsigned, before the cast: 9223372036854775807 is the last value accepted.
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
        // The length is passed along, so a NUL inside the text does not end it.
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

  bool Overflow(std::string_view key) {
    return Fail("field \"" + std::string(key) + "\" does not fit in the document");
  }

  // Keeps the first reason: the innermost one says what went wrong.
  bool Fail(std::string reason) {
    // Text already in the string on entry is kept too, so a caller who wants this call's reason
    // passes an empty string.
    if (error_->empty()) *error_ = std::move(reason);
    return false;
  }

  std::string* error_;
};

// Declared ahead because it and the two readers below call each other for nested values.
Value ReadValue(const bson_iter_t& iter);

Map ReadDocument(bson_iter_t* iter) {
  Map map;
  while (bson_iter_next(iter)) {
    // When a field name repeats, the last one wins: {a: 1, a: 2} reads as a = 2.
    map.insert_or_assign(std::string(bson_iter_key(iter), bson_iter_key_len(iter)),
                         ReadValue(*iter));
  }
  return map;
}

// The stored keys are ignored; an item's position comes from the order of reading.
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
      // The subtype is not kept, so binary of another subtype is written back as generic.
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
      // Kept apart from Int64 so that writing the value back gives int32 again.
      return static_cast<int>(bson_iter_int32(&iter));
    case BSON_TYPE_INT64:
      return common::Int64{bson_iter_int64(&iter)};
    case BSON_TYPE_TIMESTAMP: {
      uint32_t seconds = 0;
      uint32_t increment = 0;
      bson_iter_timestamp(&iter, &seconds, &increment);
      // Widened before the shift, as shifting a 32-bit value by 32 is undefined. Seconds 1 and
      // increment 2 give 4294967298.
      return common::Int64{
          static_cast<int64_t>((static_cast<uint64_t>(seconds) << 32) | increment)};
    }
    case BSON_TYPE_DECIMAL128: {
      bson_decimal128_t decimal;
      char text[BSON_DECIMAL128_STRING];
      if (!bson_iter_decimal128(&iter, &decimal)) return Value();
      bson_decimal128_to_string(&decimal, text);
      // Being a string from here on, it is written back as UTF-8 text, not as a decimal.
      return std::string(text);
    }
    default:
      return Value();
  }
}

}  // namespace

// Adds to what `out` already holds, so it must be an initialized document.
bool AppendMap(const Map& map, bson_t* out, std::string* error) {
  return Writer(error).Entries(map, out);
}

bool AppendValue(bson_t* out, std::string_view key, const Value& value, std::string* error) {
  return Writer(error).Append(out, key, value);
}

Map BsonToMap(const bson_t& document) {
  bson_iter_t iter;
  // A document that cannot be iterated gives the same empty map as one without fields.
  if (!bson_iter_init(&iter, &document)) return {};
  return ReadDocument(&iter);
}

}  // namespace corvex::mongodb
