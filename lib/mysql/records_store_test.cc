// Condition-map queries and record writes against the test server: results,
// written rows and the statement lines they log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/mysql/mysql.h"
#include "lib/mysql/testing/test_database.h"

namespace corvex::mysql {
namespace {

using common::List;
using common::Map;
using common::Value;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::StoreTest;

using Lines = std::vector<std::string>;

// Adds the seeding helper to StoreTest, whose `db_` runs the calls under test and whose `capture_`
// collects the lines they log.
class RecordsTest : public StoreTest {
 protected:
  // Twelve rows: id 1..12, name n<id>, status null for multiples of 3, else id % 2.
  // Each test has a table of its own: ctest runs tests side by side.
  void MakeFindRows(const std::string& table) {
    // A table left by an earlier run would make the CREATE fail.
    Run("DROP TABLE IF EXISTS " + table);
    Run("CREATE TABLE " + table + " (id INT PRIMARY KEY, name VARCHAR(10), status INT NULL)");
    // seq_1_to_12 is a virtual table of MariaDB's Sequence engine, so nothing has to create it.
    // Rows 3, 6, 9 and 12 get a null status; row 4 gets 0 and row 5 gets 1.
    Run("INSERT INTO " + table +
        " SELECT seq, CONCAT('n', seq), IF(seq % 3 = 0, NULL, seq % 2) FROM seq_1_to_12");
  }
};

TEST_F(RecordsTest, FindSelectsByConditionMap) {
  MakeFindRows("find_rows");
  // Of the ids 2, 3 and 4, row 3 drops out for its null status, and the descending order puts 4
  // before 2.
  std::optional<Rows> rows =
      db_->Find("find_rows", Map{{"id", Map{{"in", List{2, 3, 4}}}}, {"status", "$isNotNull"}},
                "id,name", "id desc", 0, 20);
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(*rows, (Rows{Row{{"id", 4}, {"name", "n4"}}, Row{{"id", 2}, {"name", "n2"}}}));

  // An empty "in" list adds no condition, and a page size of 0 adds no limit, so all twelve rows
  // come back.
  std::optional<Rows> all = db_->Find("find_rows", Map{{"id", Map{{"in", List{}}}}}, "", "", 0, 0);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 12u);

  // Without 1 and 2 the ids run from 3 to 12; skipping four (3 to 6) and taking three leaves 7, 8
  // and 9.
  std::optional<Rows> page =
      db_->Find("find_rows", Map{{"id", Map{{"notin", List{1, 2}}}}}, "id", "id", 4, 3);
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(*page, (Rows{Row{{"id", 7}}, Row{{"id", 8}}, Row{{"id", 9}}}));

  // A failed query answers nullopt, not an empty result.
  EXPECT_FALSE(db_->Find("find_rows", Map{{"nope", 1}}, "", "", -1, 0).has_value());
  // Four queries give five lines, as the failed one adds its error. The empty field list shows as
  // "*", and a start of -1 leaves out the limit.
  EXPECT_THAT(
      capture_->log_lines(),
      ElementsAre("select id,name from find_rows where id in (?,?,?) and status is not null order "
                  "by id desc limit 0,20 [2 3 4]",
                  "select * from find_rows []",
                  "select id from find_rows where id!=? and id!=? order "
                  "by id limit 4,3 [1 2]",
                  "select * from find_rows where nope=? [1]", "Unknown column 'nope' in 'WHERE'"));
}

TEST_F(RecordsTest, FindOneAnswersOnlyASingleRow) {
  MakeFindRows("find_one_rows");
  std::optional<Row> row = db_->FindOne("find_one_rows", Map{{"id", 5}}, "", "");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(*row, (Row{{"id", 5}, {"name", "n5"}, {"status", 1}}));
  // No match and, below, a missing table give the same answer; only the log tells them apart.
  EXPECT_FALSE(db_->FindOne("find_one_rows", Map{{"id", 99}}, "", "").has_value());
  EXPECT_FALSE(db_->FindOne("no_such_table", Map{}, "", "").has_value());
  EXPECT_THAT(capture_->log_lines(),
              ElementsAre("select * from find_one_rows where id=? limit 0,1 [5]",
                          "select * from find_one_rows where id=? limit 0,1 [99]",
                          "select * from no_such_table limit 0,1 []",
                          "Table 'corvex_libmysql_test.no_such_table' doesn't exist"));
}

TEST_F(RecordsTest, CountCountsMatchingRows) {
  MakeFindRows("count_rows");
  EXPECT_EQ(db_->Count("count_rows", Map{}), 12);
  // The null rows are 3, 6, 9 and 12.
  EXPECT_EQ(db_->Count("count_rows", Map{{"status", "$isNull"}}), 4);
  // A list placed directly under the column is no "in": it is bound as the single argument of
  // "id=?", and the call fails with -1. The doubled brackets in the logged arguments show the
  // nested list.
  EXPECT_EQ(db_->Count("count_rows", Map{{"id", List{1, 2}}}), -1);
  Lines lines = capture_->log_lines();
  // Three statements and the error of the last one, whose wording is not checked.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "select count(1) as count from count_rows []");
  EXPECT_EQ(lines[1], "select count(1) as count from count_rows where status is null []");
  EXPECT_EQ(lines[2], "select count(1) as count from count_rows where id=? [[1 2]]");
}

TEST_F(RecordsTest, InsertAnswersTheNewId) {
  Run("DROP TABLE IF EXISTS ins_auto");
  Run("CREATE TABLE ins_auto (id BIGINT AUTO_INCREMENT PRIMARY KEY, a INT, b VARCHAR(10))");
  Run("DROP TABLE IF EXISTS ins_plain");
  Run("CREATE TABLE ins_plain (a INT PRIMARY KEY DEFAULT 0, b VARCHAR(10) DEFAULT 'dflt')");
  EXPECT_EQ(db_->Insert("ins_auto", Map{{"a", 1}, {"b", "x"}}), 1);
  EXPECT_EQ(db_->Insert("ins_auto", Map{{"a", 2}, {"b", Value()}}), 2);
  // An empty map inserts a row of column defaults. The table has no auto-increment column, so the
  // answer for this success is 0.
  EXPECT_EQ(db_->Insert("ins_plain", Map{}), 0);
  EXPECT_EQ(db_->Insert("ins_plain", Map{}), -1);  // the default key again
  // Caller-written SQL is not logged when it succeeds, so this call has no line in the list below.
  EXPECT_EQ(db_->InsertBySql("INSERT INTO ins_auto (a) VALUES (?)", {3}), 3);
  EXPECT_EQ(*db_->SelectBySql("SELECT * FROM ins_plain", {}), (Rows{Row{{"a", 0}, {"b", "dflt"}}}));
  // A default-constructed Value is stored as NULL and reads back equal to itself.
  EXPECT_EQ(*db_->SelectBySql("SELECT b FROM ins_auto WHERE id = 2", {}),
            (Rows{Row{{"b", Value()}}}));
  EXPECT_THAT(capture_->log_lines(),
              ElementsAre("mysql INSERT INTO ins_auto (a,b) VALUES (?,?) [1 x]",
                          "mysql INSERT INTO ins_auto (a,b) VALUES (?,?) [2 <nil>]",
                          "mysql INSERT INTO ins_plain () VALUES () []",
                          "mysql INSERT INTO ins_plain () VALUES () []",
                          "[] Duplicate entry '0' for key 'PRIMARY'"));
}

TEST_F(RecordsTest, OrderInsertBlanksTheNickname) {
  Run("DROP TABLE IF EXISTS dataexport_order");
  Run("CREATE TABLE dataexport_order (id BIGINT AUTO_INCREMENT PRIMARY KEY, "
      "user_nickname VARCHAR(20), user_id VARCHAR(24))");
  Run("DROP TABLE IF EXISTS other_order");
  Run("CREATE TABLE other_order (user_nickname VARCHAR(20), user_id VARCHAR(24))");
  Map order{{"user_nickname", "Bob"}, {"user_id", "u1"}};
  EXPECT_GT(db_->Insert("dataexport_order", order), 0);
  // The caller's own map was changed, not just the stored row.
  EXPECT_EQ(order.at("user_nickname"), Value(""));
  Map other{{"user_nickname", "Bob"}, {"user_id", "u1"}};
  // 0 is success here, since other_order generates no id.
  EXPECT_EQ(db_->Insert("other_order", other), 0);
  EXPECT_EQ(other.at("user_nickname"), Value("Bob"));
  EXPECT_EQ(*db_->SelectBySql("SELECT user_nickname FROM dataexport_order", {}),
            (Rows{Row{{"user_nickname", ""}}}));
  EXPECT_EQ(*db_->SelectBySql("SELECT user_nickname FROM other_order", {}),
            (Rows{Row{{"user_nickname", "Bob"}}}));
  // The columns follow the order of the map's keys, not the order they were written in above. The
  // space before the closing bracket is all that shows of the blank nickname.
  EXPECT_EQ(capture_->log_lines().front(),
            "mysql INSERT INTO dataexport_order (user_id,user_nickname) VALUES (?,?) [u1 ]");
}

TEST_F(RecordsTest, UpdateAndDeleteAnswers) {
  Run("DROP TABLE IF EXISTS upd");
  Run("CREATE TABLE upd (id INT PRIMARY KEY, status INT, name VARCHAR(10))");
  // Row 2 holds the literal text "$isNull" as its name, for the check further down that updates do
  // not treat it as a marker.
  Run("INSERT INTO upd VALUES (1, 0, 'a'), (2, 0, '$isNull')");

  // No row has id 5, yet the update counts as successful because the statement ran.
  EXPECT_TRUE(db_->Update("upd", Map{{"id", 5}}, Map{{"status", 1}}));
  // An empty condition map does not update the whole table: the text ends at "where" and the
  // server refuses it.
  EXPECT_FALSE(db_->Update("upd", Map{}, Map{{"status", 9}}));
  EXPECT_EQ(db_->CountBySql("SELECT COUNT(*) FROM upd WHERE status = 9", {}), 0);
  Lines lines = capture_->log_lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "update upd set status=? where id=? [1 5]");
  EXPECT_EQ(lines[1], "update upd set status=? where  [9]");
  // The server rejects the statement when preparing it; the error shows twice.
  EXPECT_EQ(lines[2], lines[3]);
  EXPECT_THAT(lines[3], ::testing::HasSubstr("You have an error in your SQL syntax"));

  // Update binds "$isNull" as plain text, where Find and Count would turn it into "is null". It
  // therefore matches row 2 by its name.
  EXPECT_TRUE(db_->Update("upd", Map{{"name", "$isNull"}}, Map{{"status", 7}}));
  EXPECT_EQ(*db_->SelectBySql("SELECT id FROM upd WHERE status = 7", {}), (Rows{Row{{"id", 2}}}));
  // Rows changed, not rows matched.
  EXPECT_EQ(db_->UpdateOrDeleteBySql("UPDATE upd SET status = ? WHERE id = ?", {7, 2}), 0);
  // The status goes from 7 to 8, so this time the row counts.
  EXPECT_EQ(db_->UpdateOrDeleteBySql("UPDATE upd SET status = ? WHERE id = ?", {8, 2}), 1);

  // Starts the log afresh so that the indexes below count from the first delete.
  capture_->Clear();
  // Delete answers false when no row was removed, while Update above answered true for an
  // unmatched id.
  EXPECT_FALSE(db_->Delete("upd", Map{{"id", 99}}));
  EXPECT_FALSE(db_->Delete("upd", Map{}));
  EXPECT_TRUE(db_->Delete("upd", Map{{"id", 1}}));
  EXPECT_EQ(db_->CountBySql("SELECT COUNT(*) FROM upd", {}), 1);
  lines = capture_->log_lines();
  // One line for each of the three deletes, plus the error of the empty one twice, which puts the
  // last delete at index 4.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "delete from upd where id=? [99]");
  EXPECT_EQ(lines[1], "delete from upd where  []");
  EXPECT_EQ(lines[4], "delete from upd where id=? [1]");
}

TEST_F(RecordsTest, UpdateBathSetsColumnsByKey) {
  Run("DROP TABLE IF EXISTS ub");
  Run("CREATE TABLE ub (id INT PRIMARY KEY, a VARCHAR(5), b VARCHAR(5))");
  Run("INSERT INTO ub VALUES (1, '', ''), (2, '', ''), (3, '', '')");
  // Each row starts with its key, followed by the values for a and b.
  EXPECT_EQ(
      db_->UpdateBathByTx(nullptr, "ub", {"id", "a", "b"}, {{1, "x1", "y1"}, {2, "x2", "y2"}}), 2);
  // Only column a is named, so b of row 3 keeps its empty string.
  db_->UpdateBath("ub", {"id", "a"}, {{3, "z"}});
  EXPECT_EQ(
      *db_->SelectBySql("SELECT * FROM ub ORDER BY id", {}),
      (Rows{Row{{"id", 1}, {"a", "x1"}, {"b", "y1"}}, Row{{"id", 2}, {"a", "x2"}, {"b", "y2"}},
            Row{{"id", 3}, {"a", "z"}, {"b", ""}}}));
  // Batch updates do not log their statement.
  EXPECT_THAT(capture_->log_lines(), IsEmpty());
}

TEST_F(RecordsTest, BatchInsertsAnswerAffectedRowsAndFirstId) {
  Run("DROP TABLE IF EXISTS batch");
  Run("CREATE TABLE batch (id BIGINT AUTO_INCREMENT PRIMARY KEY, a INT, b INT, UNIQUE KEY (a))");
  // Four values over two fields make two rows; the id is that of the first.
  EXPECT_EQ(db_->InsertBatch("batch", {"a", "b"}, {1, 2, 3, 4}), std::make_pair(2L, 1L));
  // Three values fill only one row of two placeholders, and the left-over argument makes the call
  // fail instead of being dropped.
  EXPECT_EQ(db_->InsertBatch("batch", {"a", "b"}, {5, 6, 7}), std::make_pair(-1L, -1L));
  // The row with a = 3 exists and is skipped, so only (5, 6) counts.
  EXPECT_EQ(db_->InsertIgnoreBatch("batch", {"a", "b"}, {3, 9, 5, 6}).first, 1);
  // One row deleted and one inserted make two affected rows.
  EXPECT_EQ(db_->ReplaceBatch("batch", {"a", "b"}, {1, 20}).first, 2);
  EXPECT_EQ(db_->CountBySql("SELECT b FROM batch WHERE a = 1", {}), 20);
  // The rows left have a = 1, 3 and 5.
  EXPECT_EQ(db_->CountBySql("SELECT COUNT(*) FROM batch", {}), 3);
  EXPECT_THAT(capture_->log_lines(), ElementsAre("[5 6 7] sql: expected 2 arguments, got 3"));
}

}  // namespace
}  // namespace corvex::mysql
