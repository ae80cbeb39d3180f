// ombrex_get_table end to end on an in-memory database: layout with the hidden slot,
// empty results, several statements, the incompatible-queries error, NULLs, growth,
// SQL errors, and the printf variant.
#include <gtest/gtest.h>
#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

#include "ombrex.h"
#include "sql_runner.h"

namespace {

using Text = std::optional<std::string>;

// The result of one call. The counts start at -1, so a test that expects 0 also proves that the
// call wrote them. Copies share az, which must be freed exactly once.
struct Table {
  int rc = -1;
  char **az = nullptr;
  int nRow = -1, nCol = -1;
  std::string err;
  std::vector<Text> cells;  // names then values, nCol x (nRow + 1)
};

class GetTableApi : public ombrex_test::MemoryDb {
 protected:
  // Copies the message and the cells into C++ values and frees the message here. The table itself
  // stays allocated, and the caller passes the result to Keep when az is not null.
  Table Get(const std::string &sql) {
    Table t;
    char *zErr = nullptr;
    t.rc = ombrex_get_table(db_, sql.c_str(), &t.az, &t.nRow, &t.nCol, &zErr);
    if (zErr) t.err = zErr;
    ombrex_freemem(zErr);
    if (t.az) {
      // The names take one extra row: 2 rows of 3 columns give 3 * (2 + 1) = 9 cells.
      for (int i = 0; i < t.nCol * (t.nRow + 1); i++) {
        // A null pointer becomes nullopt, which keeps SQL NULL apart from an empty string.
        t.cells.push_back(t.az[i] ? Text(t.az[i]) : std::nullopt);
      }
    }
    return t;
  }
  // Frees the kept tables before the base fixture is torn down.
  void TearDown() override {
    for (char **az : tables_) ombrex_free_table(az);
    MemoryDb::TearDown();
  }
  // Keeps the table for release at the end of the test.
  Table Keep(Table t) {
    tables_.push_back(t.az);
    return t;
  }
  std::vector<char **> tables_;
};

TEST_F(GetTableApi, TwoRowsOfThreeColumns) {
  ASSERT_EQ("", Run("CREATE TABLE t(a,b,c); INSERT INTO t VALUES(1,2,3);"
                    "INSERT INTO t VALUES('x',NULL,'z');"));
  Table t = Keep(Get("SELECT * FROM t"));
  ASSERT_RC(OMBREX_OK, t.rc);
  EXPECT_EQ(2, t.nRow);
  EXPECT_EQ(3, t.nCol);
  EXPECT_EQ((std::vector<Text>{"a", "b", "c", "1", "2", "3", "x", std::nullopt, "z"}), t.cells);
  // Nine cells and the hidden slot make 10.
  EXPECT_EQ(10, (intptr_t)t.az[-1]);  // used slots, the hidden one included
}

TEST_F(GetTableApi, NoRowsAndEmptyResultReporting) {
  ASSERT_EQ("", Run("CREATE TABLE t(a,b);"));
  Table none = Keep(Get("SELECT * FROM t"));
  ASSERT_RC(OMBREX_OK, none.rc);
  EXPECT_EQ(0, none.nRow);
  // Without a row the column names are not reported either, so the count is 0, yet az is a real
  // table that has to be freed.
  EXPECT_EQ(0, none.nCol);
  EXPECT_NE(nullptr, none.az);
  ASSERT_EQ("", Run("PRAGMA empty_result_callbacks=ON;"));
  Table names = Keep(Get("SELECT * FROM t"));
  ASSERT_RC(OMBREX_OK, names.rc);
  EXPECT_EQ(0, names.nRow);
  EXPECT_EQ(2, names.nCol);
  EXPECT_EQ((std::vector<Text>{"a", "b"}), names.cells);
}

TEST_F(GetTableApi, StatementsShareOneTableWhileTheirColumnCountsAgree) {
  // The names come from the first statement; the second adds just its row, so the cells are n, 1,
  // 2.
  Table same = Keep(Get("SELECT 1 AS n; SELECT 2;"));
  ASSERT_RC(OMBREX_OK, same.rc);
  EXPECT_EQ((std::vector<Text>{"n", "1", "2"}), same.cells);

  // Not passed to Keep: the column count changes from 1 to 2, and the call gives back no table.
  Table bad = Get("SELECT 1; SELECT 1, 2;");
  EXPECT_RC(OMBREX_ERROR, bad.rc);
  EXPECT_EQ("ombrex_get_table() called with two or more incompatible queries", bad.err);
  EXPECT_EQ(nullptr, bad.az);
  EXPECT_EQ(0, bad.nRow);
  EXPECT_EQ(0, bad.nCol);
}

TEST_F(GetTableApi, GrowsPastTheFirstBlock) {
  ASSERT_EQ("", Run("CREATE TABLE t(a,b,c);"));
  std::string sql = "BEGIN;";
  for (int i = 0; i < 200; i++) {
    sql += "INSERT INTO t VALUES(" + std::to_string(i) + ",'v" + std::to_string(i) + "',NULL);";
  }
  ASSERT_EQ("", Run(sql + "COMMIT;"));
  Table t = Keep(Get("SELECT * FROM t ORDER BY a"));
  ASSERT_RC(OMBREX_OK, t.rc);
  // Fatal on a mismatch, because the loop below indexes cells by this row count.
  ASSERT_EQ(200, t.nRow);
  EXPECT_EQ(1 + 3 * 201, (intptr_t)t.az[-1]);
  for (int i = 0; i < 200; i++) {
    // Row i starts at 3 * (i + 1), since the names fill the first three cells; row 199 starts at
    // 600 and ends at 602, the last of 603 cells.
    EXPECT_EQ(Text(std::to_string(i)), t.cells[(size_t)(3 * (i + 1))]);
    EXPECT_EQ(Text("v" + std::to_string(i)), t.cells[(size_t)(3 * (i + 1) + 1)]);
    EXPECT_EQ(std::nullopt, t.cells[(size_t)(3 * (i + 1) + 2)]);
  }
}

TEST_F(GetTableApi, SqlErrorsComeBackWithTheirMessageAndNoTable) {
  Table t = Get("SELECT * FROM no_such_table");
  EXPECT_RC(OMBREX_ERROR, t.rc);
  EXPECT_EQ("no such table: no_such_table", t.err);
  EXPECT_EQ(nullptr, t.az);
  EXPECT_EQ(0, t.nRow);
  EXPECT_EQ(0, t.nCol);
  // Valid SQL still fails when there is nowhere to put the table and its counts.
  EXPECT_RC(OMBREX_ERROR, ombrex_get_table(db_, "SELECT 1", nullptr, nullptr, nullptr, nullptr));
}

TEST_F(GetTableApi, PrintfVariantQuotesItsArguments) {
  char **az = nullptr;
  int nRow = 0, nCol = 0;
  // %q doubles the quote inside the argument, so the statement run is SELECT 'it''s' AS v, 42.
  ASSERT_RC(OMBREX_OK, ombrex_get_table_printf(db_, "SELECT '%q' AS v, %d", &az, &nRow, &nCol,
                                               nullptr, "it's", 42));
  ASSERT_EQ(1, nRow);
  ASSERT_EQ(2, nCol);
  // With two columns, az[0] and az[1] are the names and the first row starts at az[2].
  EXPECT_STREQ("it's", az[2]);
  EXPECT_STREQ("42", az[3]);
  ombrex_free_table(az);
}

}  // namespace
