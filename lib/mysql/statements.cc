/*
 * Turns condition maps, records and batches into SQL text with "?" placeholders, without touching
 * the server. Most builders return a Statement whose arguments must stand in the exact order of
 * the placeholders, so text and arguments are extended side by side; the batch insert builder
 * returns text alone, as its caller already holds the values. Find and count conditions go through
 * AppendConditions, which knows operators and null markers, whereas update and delete compare by
 * plain equality. Table names, columns and order strings enter the text as given; only values are
 * bound.
 */
#include "lib/mysql/statements.h"

namespace corvex::mysql {
namespace {

using common::Value;

// `clauses` stays empty until a first condition arrives; BuildFind and BuildCount rely on that to
// leave out "where".
void AddClause(std::string& clauses, std::string_view column, std::string_view tail) {
  if (!clauses.empty()) clauses += " and ";
  clauses += column;
  clauses += tail;
}

// The elements of an "in"/"notin" operand: a list, or a single value standing
// for a list of one.
template <class F>
void ForEachElement(const Value& operand, F&& f) {
  if (const common::ListRef* list = operand.list_if()) {
    // A null list reference counts as a list without elements.
    if (*list) {
      for (const Value& element : **list) f(element);
    }
    return;
  }
  f(operand);
}

// Several operators on one column are joined with "and", like conditions on different columns.
void AppendOperatorMap(std::string_view column, const common::Map& operators, std::string& clauses,
                       Args& args) {
  for (const auto& [op, operand] : operators) {
    if (op == "ne") {
      AddClause(clauses, column, "!=?");
      args.push_back(operand);
    } else if (op == "notin") {
      // Becomes one comparison per element: {"notin": [1, 2]} on id gives "id!=? and id!=?".
      ForEachElement(operand, [&](const Value& element) {
        AddClause(clauses, column, "!=?");
        args.push_back(element);
      });
    } else if (op == "in") {
      // The elements are bound first and counted by how far `args` grew, because the text needs
      // their number. With none, the clause is skipped, since "in ()" is not valid SQL; the
      // condition then does not narrow the result.
      size_t first = args.size();
      ForEachElement(operand, [&](const Value& element) { args.push_back(element); });
      size_t count = args.size() - first;
      if (count == 0) continue;
      AddClause(clauses, column, " in (?");
      // The first placeholder is already written, so three elements add two more: " in (?,?,?)".
      for (size_t i = 1; i < count; ++i) clauses += ",?";
      clauses += ')';
    }
  }
}

// "k1=?<sep>k2=?..." over the entries of `map`, values appended to `args`.
void AppendEqualities(const common::Map& map, std::string_view separator, std::string& text,
                      Args& args) {
  bool first = true;
  for (const auto& [column, value] : map) {
    if (!first) text += separator;
    first = false;
    text += column;
    text += "=?";
    args.push_back(value);
  }
}

}  // namespace

// Appends to both outputs, so `args` may already hold arguments as long as their placeholders come
// earlier in the final text.
void AppendConditions(const common::Map& query, std::string& clauses, Args& args) {
  for (const auto& [column, value] : query) {
    if (const common::MapRef* operators = value.map_if()) {
      if (*operators) AppendOperatorMap(column, **operators, clauses, args);
      continue;
    }
    // The two marker texts take no argument. As a result, this path cannot compare a column with
    // the literal text "$isNull" or "$isNotNull".
    if (const std::string* text = value.string_if()) {
      if (*text == "$isNull") {
        AddClause(clauses, column, " is null");
        continue;
      }
      if (*text == "$isNotNull") {
        AddClause(clauses, column, " is not null");
        continue;
      }
    }
    // Any other value, a list included, is bound as one argument.
    AddClause(clauses, column, "=?");
    args.push_back(value);
  }
}

Statement BuildFind(std::string_view tableName, const common::Map& query, std::string_view fields,
                    std::string_view order, int64_t start, int64_t pageSize) {
  Statement s;
  std::string clauses;
  // Only a starting size: an "in" list can add more arguments than the query has entries.
  s.args.reserve(query.size());
  AppendConditions(query, clauses, s.args);
  s.text.reserve(64 + tableName.size() + fields.size() + clauses.size() + order.size());
  s.text += "select ";
  s.text += fields.empty() ? std::string_view("*") : fields;
  s.text += " from ";
  s.text += tableName;
  if (!clauses.empty()) {
    s.text += " where ";
    s.text += clauses;
  }
  if (!order.empty()) {
    s.text += " order by ";
    s.text += order;
  }
  // Start 4 with page size 3 gives " limit 4,3": skip four rows, return three. A negative start or
  // a page size of 0 means no limit.
  if (start >= 0 && pageSize > 0) {
    s.text += " limit ";
    s.text += std::to_string(start);
    s.text += ',';
    s.text += std::to_string(pageSize);
  }
  return s;
}

Statement BuildCount(std::string_view tableName, const common::Map& query) {
  Statement s;
  std::string clauses;
  AppendConditions(query, clauses, s.args);
  s.text = "select count(1) as count from ";
  s.text += tableName;
  if (!clauses.empty()) {
    s.text += " where ";
    s.text += clauses;
  }
  return s;
}

Statement BuildInsert(std::string_view tableName, const common::Map& data) {
  Statement s;
  s.args.reserve(data.size());
  s.text = "INSERT INTO ";
  s.text += tableName;
  s.text += " (";
  bool first = true;
  // Columns and arguments are filled in the same pass, which keeps them aligned. An empty map
  // gives "() VALUES ()", which MySQL takes as a row of defaults.
  for (const auto& [column, value] : data) {
    if (!first) s.text += ',';
    first = false;
    s.text += column;
    s.args.push_back(value);
  }
  s.text += ") VALUES (";
  for (size_t i = 0; i < data.size(); ++i) s.text += i == 0 ? "?" : ",?";
  s.text += ')';
  return s;
}

Statement BuildUpdate(std::string_view tableName, const common::Map& query,
                      const common::Map& update) {
  Statement s;
  s.args.reserve(update.size() + query.size());
  s.text = "update ";
  s.text += tableName;
  s.text += " set ";
  // The new values must be bound before the conditions, as "set" precedes "where": status 1 for id
  // 5 gives the arguments [1 5].
  AppendEqualities(update, ",", s.text, s.args);
  s.text += " where ";
  AppendEqualities(query, " and ", s.text, s.args);
  return s;
}

Statement BuildDelete(std::string_view tableName, const common::Map& query) {
  Statement s;
  s.args.reserve(query.size());
  s.text = "delete from ";
  s.text += tableName;
  // "where" is written even for an empty query, so the server rejects the statement instead of
  // deleting every row. BuildUpdate does the same.
  s.text += " where ";
  AppendEqualities(query, " and ", s.text, s.args);
  return s;
}

// Updates many rows in one statement, picking each new value by key. Fields {id, a} with rows {1,
// x} and {2, y} give "set a=case id when ? then ? when ? then ? end where id in (?,?)" and the
// arguments [1 x 2 y 1 2]. `fields` must be as long as the rows, or placeholders and arguments no
// longer match in number.
Statement BuildUpdateBath(std::string_view tableName, const std::vector<std::string>& fields,
                          const std::vector<Args>& array) {
  // Static because the lambda returns a reference to it; a row shorter than the first one gets
  // null for its missing values.
  static const Value kMissing;
  auto element = [](const Args& row, size_t n) -> const Value& {
    return n < row.size() ? row[n] : kMissing;
  };
  size_t width = array.empty() ? 0 : array.front().size();
  Statement s;
  // Each row binds a key and a value per non-key column, plus its key once more for the "in" list:
  // with width 3 that is 2 * 2 + 1 = 5.
  s.args.reserve(array.size() * (width > 0 ? 2 * width - 1 : 0));
  std::string cases;
  std::string key_placeholders;
  // Columns outside, rows inside: the text repeats the full "when" list for each column, so the
  // arguments must follow that order.
  for (size_t n = 1; n < width; ++n) {
    for (const Args& row : array) {
      s.args.push_back(element(row, 0));
      s.args.push_back(element(row, n));
    }
  }
  if (width > 0) {
    for (size_t i = 0; i < array.size(); ++i) {
      if (i > 0) {
        cases += ' ';
        key_placeholders += ',';
      }
      cases += "when ? then ?";
      key_placeholders += '?';
      // These keys belong to the closing "in" list and so come after all the case arguments.
      s.args.push_back(element(array[i], 0));
    }
  }
  std::string_view key = fields.empty() ? std::string_view() : std::string_view(fields.front());
  s.text = "update ";
  s.text += tableName;
  s.text += " set ";
  for (size_t i = 1; i < fields.size(); ++i) {
    if (i > 1) s.text += ',';
    s.text += fields[i];
    s.text += "=case ";
    s.text += key;
    s.text += ' ';
    s.text += cases;
    s.text += " end";
  }
  s.text += " where ";
  s.text += key;
  s.text += " in (";
  s.text += key_placeholders;
  s.text += ')';
  return s;
}

std::string BuildInsertOrReplaceBatch(std::string_view tp, std::string_view afterInsert,
                                      std::string_view tableName,
                                      const std::vector<std::string>& fields, size_t value_count) {
  std::string row = "(";
  for (size_t i = 0; i < fields.size(); ++i) row += i == 0 ? "?" : ",?";
  row += ')';
  // Rounds down: three values over two fields give one row. The check for no fields avoids
  // dividing by zero.
  size_t rows = fields.empty() ? 0 : value_count / fields.size();
  std::string text;
  text.reserve(32 + tableName.size() + rows * (row.size() + 1) + fields.size() * 16);
  text += tp;
  text += ' ';
  // When `afterInsert` is empty this leaves two spaces in the text, which SQL ignores.
  text += afterInsert;
  text += " INTO ";
  text += tableName;
  text += " (";
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) text += ',';
    text += fields[i];
  }
  text += ") VALUES ";
  for (size_t i = 0; i < rows; ++i) {
    if (i > 0) text += ',';
    text += row;
  }
  return text;
}

}  // namespace corvex::mysql
