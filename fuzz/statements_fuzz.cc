// The condition-map and value-map statement builders on maps made from
// arbitrary input. Whatever the values, the texts hold one "?" per bound
// value, in order, and no value's bytes: values travel only as parameters.
// Column names are trusted texts of the calling code, so they are drawn from
// identifier characters here.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz/on_task.h"
#include "lib/common/value.h"
#include "lib/mysql/statements.h"

namespace common = corvex::common;
namespace mysql = corvex::mysql;

namespace {

// Every text value carries this byte, which no column name, operator key or
// fixed statement text holds; finding it in a statement text means a value
// was spliced in.
constexpr char kValueMark = '\x7f';

std::string ColumnName(FuzzedDataProvider& in) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz_0123456789";
  std::string name(1, 'c');
  const size_t length = in.ConsumeIntegralInRange<size_t>(0, 8);
  for (size_t i = 0; i < length; ++i) name += kChars[in.ConsumeIntegralInRange<size_t>(0, 36)];
  return name;
}

common::Value Scalar(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange<int>(0, 6)) {
    case 0:
      return common::Value();
    case 1:
      return common::Value(in.ConsumeBool());
    case 2:
      return common::Value(in.ConsumeIntegral<int64_t>());
    case 3:
      return common::Value(common::Int64{in.ConsumeIntegral<int64_t>()});
    case 4:
      return common::Value(in.ConsumeFloatingPoint<double>());
    case 5: {
      // The texts that mean "is null" and "is not null" as they are.
      return common::Value(in.ConsumeBool() ? "$isNull" : "$isNotNull");
    }
    default:
      return common::Value(in.ConsumeRandomLengthString(64) + kValueMark);
  }
}

common::Value ConditionValue(FuzzedDataProvider& in, int depth) {
  if (depth > 0 && in.ConsumeIntegralInRange<int>(0, 3) == 0) {
    common::Map operators;
    const int entries = in.ConsumeIntegralInRange<int>(0, 4);
    for (int i = 0; i < entries; ++i) {
      static const char* const kKeys[] = {"ne", "in", "notin", "other"};
      const char* key = kKeys[in.ConsumeIntegralInRange<int>(0, 3)];
      if (in.ConsumeBool()) {
        common::List list;
        const int items = in.ConsumeIntegralInRange<int>(0, 5);
        for (int j = 0; j < items; ++j) list.push_back(Scalar(in));
        operators[key] = common::Value(std::move(list));
      } else {
        operators[key] = Scalar(in);
      }
    }
    return common::Value(std::move(operators));
  }
  return Scalar(in);
}

common::Map MapOf(FuzzedDataProvider& in, bool with_operators) {
  common::Map map;
  const int entries = in.ConsumeIntegralInRange<int>(0, 6);
  for (int i = 0; i < entries; ++i) {
    map[ColumnName(in)] = with_operators ? ConditionValue(in, 1) : Scalar(in);
  }
  return map;
}

// Shows the statement that broke the rule, then stops the fuzzer.
[[noreturn]] void Broken(const char* rule, const mysql::Statement& statement) {
  std::fprintf(stderr, "%s: %s with %zu values\n", rule, statement.text.c_str(),
               statement.args.size());
  __builtin_trap();
}

void Check(const mysql::Statement& statement) {
  const auto placeholders = std::count(statement.text.begin(), statement.text.end(), '?');
  if (static_cast<size_t>(placeholders) != statement.args.size()) {
    Broken("placeholders and values differ", statement);
  }
  if (statement.text.find(kValueMark) != std::string::npos) {
    Broken("a value inside the text", statement);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  corvex::fuzz::RunOnTask([data, size] {
    FuzzedDataProvider in(data, size);
    const common::Map query = MapOf(in, true);
    const common::Map plain = MapOf(in, false);
    const common::Map values = MapOf(in, false);
    const int64_t start = in.ConsumeIntegral<int64_t>();
    const int64_t page_size = in.ConsumeIntegral<int64_t>();

    Check(mysql::BuildFind("t", query, "", "id desc", start, page_size));
    Check(mysql::BuildCount("t", query));
    Check(mysql::BuildInsert("t", values));
    Check(mysql::BuildUpdate("t", plain, values));
    Check(mysql::BuildDelete("t", plain));

    std::vector<std::string> fields;
    const int columns = in.ConsumeIntegralInRange<int>(1, 4);
    for (int i = 0; i < columns; ++i) fields.push_back(ColumnName(in));
    std::vector<mysql::Args> rows;
    const int row_count = in.ConsumeIntegralInRange<int>(0, 5);
    for (int i = 0; i < row_count; ++i) {
      mysql::Args row;
      // The first row gives the columns their values (one per field, the key
      // first); later rows may be shorter or longer.
      const int width = i == 0 ? columns : in.ConsumeIntegralInRange<int>(0, columns + 1);
      for (int j = 0; j < width; ++j) row.push_back(Scalar(in));
      rows.push_back(std::move(row));
    }
    if (!rows.empty()) Check(mysql::BuildUpdateBath("t", fields, rows));
    const size_t value_count = in.ConsumeIntegralInRange<size_t>(0, 40);
    const std::string batch =
        mysql::BuildInsertOrReplaceBatch("INSERT", "IGNORE", "t", fields, value_count);
    const auto placeholders = std::count(batch.begin(), batch.end(), '?');
    if (static_cast<size_t>(placeholders) != value_count / fields.size() * fields.size()) {
      __builtin_trap();
    }
  });
  return 0;
}
