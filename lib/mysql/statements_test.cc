/*
 * Pins the exact SQL text and bound values that the statement builders produce, without a
 * database. The builders are called while a test's case table is being constructed, and
 * ExpectCases then compares the stored results one by one. Texts are compared as plain strings, so
 * blanks, letter case and the order of columns count as much as the SQL itself. The batch insert
 * builder returns a bare text without values, which is why its test has its own table and loop.
 */
#include "lib/mysql/statements.h"

#include <gtest/gtest.h>

namespace corvex::mysql {
namespace {

using common::List;
using common::Map;
using common::Value;

// One finished build beside what it must equal. `got` is computed in the table's initializer, so
// an exception from a builder ends the whole test before any case is compared.
struct Case {
  const char* name;
  Statement got;
  const char* text;
  Args args;
};

// The checks are non-fatal: a mismatch is reported with the case's name and the remaining cases
// still run. Text and values are checked apart, so a failure shows whether the clauses, the
// bindings or both went wrong.
void ExpectCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(c.got.text, c.text) << c.name;
    EXPECT_EQ(c.got.args, c.args) << c.name;
  }
}

// Maps are visited in sorted key order, not in the order written here. In "ne and in on one
// column" the operator "in" sorts before "ne", so x in (?,?) comes first and the values are 4, 5,
// 3. The limit needs both of its numbers: start 0 with page size 20 gives limit 0,20, while start
// -1 or page size 0 leaves it out. When no condition adds a clause, as with an empty "in" list,
// the word where is left out too.
TEST(StatementsTest, Find) {
  ExpectCases({
      {"operators, null marker and limit",
       BuildFind("t", Map{{"a", 5}, {"b", Map{{"in", List{1, 2, 3}}}}, {"c", "$isNull"}}, "", "", 0,
                 20),
       "select * from t where a=? and b in (?,?,?) and c is null limit 0,20",
       {5, 1, 2, 3}},
      {"fields without limit",
       BuildFind("t", Map{{"id", 7}}, "id,name", "", 0, 0),
       "select id,name from t where id=?",
       {7}},
      {"empty map and order",
       BuildFind("t", Map{}, "", "id desc", -1, 20),
       "select * from t order by id desc",
       {}},
      {"limit with start",
       BuildFind("t", Map{}, "", "", 40, 20),
       "select * from t limit 40,20",
       {}},
      {"is not null",
       BuildFind("t", Map{{"status", "$isNotNull"}}, "", "", -1, 0),
       "select * from t where status is not null",
       {}},
      {"marker in another case is a value",
       BuildFind("t", Map{{"status", "$isnull"}}, "", "", -1, 0),
       "select * from t where status=?",
       {"$isnull"}},
      {"empty in adds nothing",
       BuildFind("t", Map{{"x", Map{{"in", List{}}}}}, "", "", -1, 0),
       "select * from t",
       {}},
      {"notin chains inequalities",
       BuildFind("t", Map{{"x", Map{{"notin", List{1, 2}}}}}, "", "", -1, 0),
       "select * from t where x!=? and x!=?",
       {1, 2}},
      {"ne and in on one column",
       BuildFind("t", Map{{"x", Map{{"ne", 3}, {"in", List{4, 5}}}}}, "", "", -1, 0),
       "select * from t where x in (?,?) and x!=?",
       {4, 5, 3}},
      {"unknown operator ignored",
       BuildFind("t", Map{{"x", Map{{"gt", 3}}}, {"y", 1}}, "", "", -1, 0),
       "select * from t where y=?",
       {1}},
      {"single value in",
       BuildFind("t", Map{{"x", Map{{"in", 9}}}}, "", "", -1, 0),
       "select * from t where x in (?)",
       {9}},
      {"list value bound as one",
       BuildFind("t", Map{{"x", List{1, 2}}}, "", "", -1, 0),
       "select * from t where x=?",
       {List{1, 2}}},
      {"null value",
       BuildFind("t", Map{{"x", Value()}}, "", "", -1, 0),
       "select * from t where x=?",
       {Value()}},
  });
}

// Counts share the condition grammar of selects, so an empty "in" list again adds no clause and
// the count covers the whole table.
TEST(StatementsTest, Count) {
  ExpectCases({
      {"all rows", BuildCount("t", Map{}), "select count(1) as count from t", {}},
      {"empty in only",
       BuildCount("t", Map{{"x", Map{{"in", List{}}}}}),
       "select count(1) as count from t",
       {}},
      {"conditions",
       BuildCount("t", Map{{"a", 1}, {"b", Map{{"ne", "x"}}}}),
       "select count(1) as count from t where a=? and b!=?",
       {1, "x"}},
  });
}

// Unlike selects, updates and deletes read "$isNull" and "$isNotNull" as ordinary values and bind
// them. In the first update case the new values sort to a, status, giving "y" and 1, and the
// condition's 5 follows because set stands before where in the text.
TEST(StatementsTest, Writes) {
  ExpectCases({
      {"insert",
       BuildInsert("t", Map{{"a", 1}, {"b", "x"}}),
       "INSERT INTO t (a,b) VALUES (?,?)",
       {1, "x"}},
      {"insert of defaults", BuildInsert("t", Map{}), "INSERT INTO t () VALUES ()", {}},
      {"update binds values before conditions",
       BuildUpdate("t", Map{{"id", 5}}, Map{{"status", 1}, {"a", "y"}}),
       "update t set a=?,status=? where id=?",
       {"y", 1, 5}},
      {"update conditions are plain equality",
       BuildUpdate("t", Map{{"a", "$isNull"}, {"b", 2}}, Map{{"c", 3}}),
       "update t set c=? where a=? and b=?",
       {3, "$isNull", 2}},
      {"update without conditions",
       BuildUpdate("t", Map{}, Map{{"c", 3}}),
       "update t set c=? where ",
       {3}},
      {"update without values",
       BuildUpdate("t", Map{{"id", 1}}, Map{}),
       "update t set  where id=?",
       {1}},
      {"delete",
       BuildDelete("t", Map{{"a", 1}, {"b", "$isNotNull"}}),
       "delete from t where a=? and b=?",
       {1, "$isNotNull"}},
      {"delete without conditions", BuildDelete("t", Map{}), "delete from t where ", {}},
  });
}

// Values follow the text: for each column after the key, a key and value pair per row, then the
// keys once more for the in list. Two rows with two such columns bind 2 * 2 * 2 + 2 = 10 values.
// The short row {2} still binds a null in its place; without it the keys after it would slide into
// the wrong placeholders.
TEST(StatementsTest, UpdateBath) {
  ExpectCases({
      {"two rows two columns",
       BuildUpdateBath("t", {"id", "a", "b"}, {{1, "x1", "y1"}, {2, "x2", "y2"}}),
       "update t set a=case id when ? then ? when ? then ? end,b=case id when ? then ? when ? then "
       "? end where id in (?,?)",
       {1, "x1", 2, "x2", 1, "y1", 2, "y2", 1, 2}},
      {"one row one column",
       BuildUpdateBath("t", {"k", "v"}, {{"a", 9}}),
       "update t set v=case k when ? then ? end where k in (?)",
       {"a", 9, "a"}},
      {"short row binds null",
       BuildUpdateBath("t", {"id", "a"}, {{1, "x"}, {2}}),
       "update t set a=case id when ? then ? when ? then ? end where id in (?,?)",
       {1, "x", 2, Value(), 1, 2}},
      {"no rows",
       BuildUpdateBath("t", {"id", "a"}, {}),
       "update t set a=case id  end where id in ()",
       {}},
  });
}

TEST(StatementsTest, InsertOrReplaceBatch) {
  // `values` counts single values, not rows: 4 values for two fields make 4 / 2 = 2 row groups,
  // and 3 values make just one.
  struct BatchCase {
    const char* tp;
    const char* after;
    std::vector<std::string> fields;
    size_t values;
    const char* want;
  };
  // The last case has no fields, so there is no row size to divide by; the text then ends after
  // VALUES.
  const BatchCase cases[] = {
      {"INSERT", "", {"a", "b"}, 4, "INSERT  INTO t (a,b) VALUES (?,?),(?,?)"},
      {"INSERT", "", {"a", "b"}, 3, "INSERT  INTO t (a,b) VALUES (?,?)"},
      {"INSERT", "IGNORE", {"a"}, 2, "INSERT IGNORE INTO t (a) VALUES (?),(?)"},
      {"REPLACE", "", {"a", "b", "c"}, 3, "REPLACE  INTO t (a,b,c) VALUES (?,?,?)"},
      {"INSERT", "", {}, 3, "INSERT  INTO t () VALUES "},
  };
  for (const BatchCase& c : cases) {
    EXPECT_EQ(BuildInsertOrReplaceBatch(c.tp, c.after, "t", c.fields, c.values), c.want);
  }
}

}  // namespace
}  // namespace corvex::mysql
