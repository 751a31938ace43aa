// Order filters nested as deep as the JSON decoder allows, handled where the
// service handles them: on a task, whose stack is a fraction of a thread's.
// Every walk over such a value (decoding, conversion to loose values and
// records, comparison, log text, the document write and destruction) must
// finish there; a recursive one ends the process with SIGSEGV.
#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "entity/vip_simple_msg.h"
#include "lib/common/convert.h"
#include "lib/common/json.h"
#include "lib/common/value.h"
#include "lib/mongodb/bson_value.h"
#include "lib/mongodb/document_map.h"
#include "lib/task/group.h"

namespace corvex::entity {
namespace {

using common::Map;
using common::MapRef;
using common::Value;

// The deepest nesting the decoder accepts.
constexpr int kDeepest = 1000;

// Objects nested `depth` deep, each holding the next under "a".
std::string DeepObjects(int depth) {
  std::string text;
  for (int i = 1; i < depth; ++i) text += "{\"a\":";
  text += "{}";
  text.append(static_cast<size_t>(depth - 1), '}');
  return text;
}

// Arrays nested `depth` deep, each holding the next and a number.
std::string DeepArrays(int depth) {
  std::string text;
  for (int i = 1; i < depth; ++i) text += "[1,";
  text += "[]";
  text.append(static_cast<size_t>(depth - 1), ']');
  return text;
}

// The log text of DeepObjects(depth) and DeepArrays(depth) as loose values.
std::string DeepObjectsLogText(int depth) {
  std::string text;
  for (int i = 1; i < depth; ++i) text += "map[a:";
  text += "map[]";
  text.append(static_cast<size_t>(depth - 1), ']');
  return text;
}
std::string DeepArraysLogText(int depth) {
  std::string text;
  for (int i = 1; i < depth; ++i) text += "[1 ";
  text += "[]";
  text.append(static_cast<size_t>(depth - 1), ']');
  return text;
}

// Runs `body` on a task and waits for it.
void OnTask(const std::function<void()>& body) {
  task::Group group;
  group.Spawn(body);
  ASSERT_TRUE(group.WaitIdle(std::chrono::steady_clock::now() + std::chrono::seconds(60)));
}

// Runs `body` on a thread whose stack is a quarter of the smallest task
// stack: a walk that recurses once per level, even with a small frame, runs
// out of it within the decoder's 1000 levels, where a task stack might still
// hold it.
void OnSmallStack(const std::function<void()>& body) {
  constexpr size_t kStackSize = 64 * 1024;
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, kStackSize), 0);
  pthread_t thread;
  auto run = [](void* argument) -> void* {
    (*static_cast<const std::function<void()>*>(argument))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attributes, run, const_cast<std::function<void()>*>(&body)),
            0);
  pthread_attr_destroy(&attributes);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
}

struct DeepCase {
  const char* name;
  std::string text;  // the whole filter
  bool decodes;
  std::string log_text;  // of the decoded value
  size_t filter_size;    // entries of the membership grant's map
  bool area;             // whether the subscription record holds an area
  bool written;          // whether the filter as an update could be written
};

std::vector<DeepCase> DeepCases() {
  const std::string area = "{\"area\":";
  return {
      {"objects at the deepest level", DeepObjects(kDeepest), true, DeepObjectsLogText(kDeepest), 1,
       false, false},
      {"objects one level deeper", DeepObjects(kDeepest + 1), false, "", 0, false, true},
      {"arrays at the deepest level", DeepArrays(kDeepest), true, DeepArraysLogText(kDeepest), 0,
       false, true},
      {"arrays one level deeper", DeepArrays(kDeepest + 1), false, "", 0, false, true},
      {"area of objects at the deepest level", area + DeepObjects(kDeepest - 1) + "}", true,
       "map[area:" + DeepObjectsLogText(kDeepest - 1) + "]", 1, true, false},
      {"area of arrays at the deepest level", area + DeepArrays(kDeepest - 1) + "}", true,
       "map[area:" + DeepArraysLogText(kDeepest - 1) + "]", 1, false, false},
      {"area of objects one level deeper", area + DeepObjects(kDeepest) + "}", false, "", 0, false,
       true},
  };
}

// What the walks gave, read on the test's thread afterwards.
struct Seen {
  bool tree = false;
  bool loose = false;
  std::string log_text;
  bool copy_equal = false;
  bool reparsed_equal = false;
  bool filter_has_map = false;
  size_t filter_size = 0;
  bool area = false;
  bool written = false;
  std::string write_error;
  friend bool operator==(const Seen&, const Seen&) = default;
};

TEST(DeepFilterTest, DecodesConvertsWritesAndDropsDeepTextsOnATaskAndASmallStack) {
  for (const DeepCase& c : DeepCases()) {
    SCOPED_TRACE(c.name);
    Seen seen;
    const std::function<void()> walks = [&c, &seen] {
      seen = Seen{};
      seen.tree = common::ParseJsonTree(c.text).has_value();
      const std::optional<Value> loose = common::ParseJson(c.text);
      seen.loose = loose.has_value();
      if (loose) {
        seen.log_text = loose->ToLogText();
        const Value copy = *loose;  // shares the containers
        seen.copy_equal = copy == *loose;
        seen.reparsed_equal = common::ParseJson(c.text) == loose;
      }
      // The membership grant's map and the subscription grant's record.
      const MapRef filter = common::ObjToMap(Value(c.text));
      seen.filter_has_map = filter != nullptr;
      seen.filter_size = filter ? filter->size() : 0;
      seen.area = DecodeVipSimpleMsg(c.text).Area != nullptr;
      // The document write: the filter as the update's "$set".
      const MapRef update = mongodb::ObjToM(Value(c.text));
      mongodb::ScopedBson document;
      seen.written = mongodb::AppendMap(*update, document.get(), &seen.write_error);
    };
    OnTask(walks);
    const Seen on_task = seen;
    OnSmallStack(walks);
    EXPECT_TRUE(seen == on_task);
    EXPECT_EQ(seen.tree, c.decodes);
    EXPECT_EQ(seen.loose, c.decodes);
    EXPECT_EQ(seen.log_text, c.log_text);
    EXPECT_EQ(seen.copy_equal, c.decodes);
    EXPECT_EQ(seen.reparsed_equal, c.decodes);
    // A text that does not decode, or is no object, gives an empty map.
    EXPECT_TRUE(seen.filter_has_map);
    EXPECT_EQ(seen.filter_size, c.filter_size);
    EXPECT_EQ(seen.area, c.area);
    // Nothing deeper than the store's 100 levels is written, with a reason.
    EXPECT_EQ(seen.written, c.written) << seen.write_error;
    if (!c.written) {
      EXPECT_EQ(seen.write_error, "documents nest deeper than 100 levels");
    }
  }
}

// The document store takes 100 levels of embedded documents and arrays below
// the top: a value that deep is written whole and
// reads back equal; one level more is refused and leaves a whole document.
TEST(DeepFilterTest, DocumentsAsDeepAsTheStoreTakesAreWrittenOnATask) {
  struct StoreCase {
    const char* name;
    std::string text;  // as the update's "$set"
    bool written;
  };
  const StoreCase cases[] = {
      {"objects at the store's limit", "{\"$set\":" + DeepObjects(100) + "}", true},
      {"objects beyond it", "{\"$set\":" + DeepObjects(101) + "}", false},
      {"arrays at the store's limit", "{\"$set\":{\"a\":" + DeepArrays(99) + "}}", true},
      {"arrays beyond it", "{\"$set\":{\"a\":" + DeepArrays(100) + "}}", false},
  };
  for (const StoreCase& c : cases) {
    SCOPED_TRACE(c.name);
    bool written = false;
    bool read_back_equal = false;
    std::string error;
    OnTask([&] {
      const MapRef update = mongodb::ObjToM(Value(c.text));
      mongodb::ScopedBson document;
      written = mongodb::AppendMap(*update, document.get(), &error);
      read_back_equal = Value(mongodb::BsonToMap(*document)) == Value(update);
      // The refused write still left a document that libbson can read.
      if (!written) read_back_equal = bson_validate(&*document, BSON_VALIDATE_NONE, nullptr);
    });
    EXPECT_EQ(written, c.written) << error;
    EXPECT_TRUE(read_back_equal);
  }
}

}  // namespace
}  // namespace corvex::entity
