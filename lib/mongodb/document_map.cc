/*
 * Brings the forms in which callers pass documents to one shared map handle. Maps pass straight
 * through, texts are decoded into a new map and may then have their "_id" converted, and other
 * kinds give a null handle. autoUpdateTime builds on the same conversion to reach the "$set" map,
 * so a "$set" given as text is accepted too.
 */
#include "lib/mongodb/document_map.h"

#include <algorithm>
#include <memory>
#include <string>

#include "lib/common/json.h"
#include "lib/common/local_time.h"
#include "lib/common/recover.h"

namespace corvex::mongodb {
namespace {

using common::MapRef;
using common::Raise;
using common::Value;

// Callers write JSON with single quotes where JSON has double quotes.
MapRef DecodeJsonText(std::string text) {
  // Every single quote is replaced, also one inside a text: {'s':'it's'} stops being valid JSON
  // and ends as an empty map.
  std::replace(text.begin(), text.end(), '\'', '"');
  std::optional<Value> decoded = common::ParseJson(text);
  if (decoded) {
    if (const MapRef* object = decoded->map_if(); object != nullptr && *object) return *object;
  }
  return std::make_shared<common::Map>();
}

void ConvertIds(common::Map& document) {
  auto id = document.find("_id");
  if (id == document.end()) return;
  if (const std::string* hex = id->second.string_if()) {
    id->second = ObjectIdOrZero(*hex);
  } else if (const MapRef* ids = id->second.map_if(); ids != nullptr && *ids) {
    // Values are replaced as the loop goes, so entries before a non-text one are already converted
    // when the Failure is raised.
    for (auto& [key, value] : **ids) {
      const std::string* text = value.string_if();
      if (text == nullptr) {
        Raise("_id." + key + " is " + value.ToLogText() + ", not an id text");
      }
      value = ObjectIdOrZero(*text);
    }
    id->second = *ids;
  }
}

}  // namespace

common::ObjectId ObjectIdOrZero(std::string_view hex) {
  return common::ObjectId::FromHex(hex).value_or(common::ObjectId{});
}

MapRef ObjToMQ(const Value& value, bool convert_id) {
  // A map returns before the id conversion, so convert_id affects texts only and the caller's
  // "_id" stays as it was given.
  if (const MapRef* map = value.map_if()) return *map;
  if (const std::string* text = value.string_if()) {
    MapRef map = DecodeJsonText(*text);
    if (convert_id) ConvertIds(*map);
    return map;
  }
  return nullptr;
}

MapRef ObjToM(const Value& value) { return ObjToMQ(value, true); }

MapRef ObjToOth(const Value& value) { return ObjToMQ(value, false); }

void autoUpdateTime(std::string_view db, std::string_view coll, MapRef& update) {
  // This test comes before the null check, so an absent update passes through untouched for other
  // collections.
  if (db != "lumo" || coll != "user") return;
  if (!update) Raise("the update document is absent");
  // The result may be a new map, decoded from text or made below, and is therefore stored back
  // under "$set" after stamping.
  MapRef set = ObjToM(common::Lookup(update, "$set"));
  if (!set) set = std::make_shared<common::Map>();
  (*set)["auto_updatetime"] = common::Int64{common::NowUnix()};
  (*update)["$set"] = set;
}

}  // namespace corvex::mongodb
