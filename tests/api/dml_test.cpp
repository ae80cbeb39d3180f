// INSERT, UPDATE and DELETE against the constraints of their table: every conflict
// action with its message and, above all, its effect on the stored rows.
#include <gtest/gtest.h>

#include <string>

#include "api/main.h"
#include "sql_runner.h"

using ombrex_test::MemoryDb;

namespace {

// Every case starts from this table: rowid alias k, unique u, not-null n with a default.
const char kSetup[] =
    "CREATE TABLE t(k INTEGER PRIMARY KEY, u UNIQUE, n NOT NULL DEFAULT 'd');"
    "INSERT INTO t VALUES(1, 'a', 'x');"
    "INSERT INTO t VALUES(2, 'b', 'y');";
// This is the data expected wherever a statement is refused, skipped or changes nothing.
const char kOriginal[] = "1|a|x\n2|b|y";

// Besides the outcome, each case states the rows left behind, because a correct message alone
// would not show that a refused statement was undone.
struct Case {
  const char *name;
  const char *sql;
  const char *want;  // outcome of sql
  const char *data;  // SELECT * FROM t ORDER BY k afterwards
};

// Some results depend on the order of work. In replace_of_two_rows the new row meets row 1 by key
// and row 2 by 'b', so both go and one row remains. In abort_undoes_the_statement row 11 is
// accepted with 'q', then row 12 fails on 'a', and row 11 must go as well. In
// update_rows_meet_index_one_at_a_time row 1 becomes 'b' while row 2 still holds it, so the update
// fails although the final values 'b' and 'c' would differ.
const Case kCases[] = {
    // INSERT and its column handling.
    {"defaults_fill_missing_columns", "INSERT INTO t(u) VALUES('c')", "", "1|a|x\n2|b|y\n3|c|d"},
    {"null_key_takes_new_rowid", "INSERT INTO t(rowid, u, n) VALUES(NULL, 'c', 'z')", "",
     "1|a|x\n2|b|y\n3|c|z"},
    {"given_rowid", "INSERT INTO t(oid, u, n) VALUES(10, 'c', 'z')", "", "1|a|x\n2|b|y\n10|c|z"},
    {"key_not_an_integer", "INSERT INTO t(rowid, u, n) VALUES('x', 'c', 'z')",
     "error: MISMATCH datatype mismatch", kOriginal},
    {"too_few_values", "INSERT INTO t VALUES(3, 'c')",
     "error: ERROR table t has 3 columns but 2 values were supplied", kOriginal},
    {"values_for_columns", "INSERT INTO t(k, u) VALUES(3)", "error: ERROR 1 values for 2 columns",
     kOriginal},
    {"unknown_column", "INSERT INTO t(zz) VALUES(3)", "error: ERROR table t has no column named zz",
     kOriginal},
    {"values_may_not_name_columns", "INSERT INTO t VALUES(k, 'c', 'z')",
     "error: ERROR no such column: k", kOriginal},
    // NOT NULL.
    {"not_null_aborts", "INSERT INTO t VALUES(3, 'c', NULL)",
     "error: CONSTRAINT t.n may not be NULL", kOriginal},
    {"not_null_replace_uses_default", "INSERT OR REPLACE INTO t VALUES(3, 'c', NULL)", "",
     "1|a|x\n2|b|y\n3|c|d"},
    {"not_null_ignore_skips", "INSERT OR IGNORE INTO t VALUES(3, 'c', NULL)", "", kOriginal},
    // The rowid.
    {"rowid_taken_aborts", "INSERT INTO t VALUES(1, 'c', 'z')",
     "error: CONSTRAINT PRIMARY KEY must be unique", kOriginal},
    {"rowid_taken_replace", "REPLACE INTO t VALUES(1, 'c', 'z')", "", "1|c|z\n2|b|y"},
    {"rowid_taken_ignore", "INSERT OR IGNORE INTO t VALUES(1, 'c', 'z')", "", kOriginal},
    // UNIQUE.
    {"unique_aborts", "INSERT INTO t VALUES(3, 'a', 'z')", "error: CONSTRAINT column u is not unique",
     kOriginal},
    {"unique_replace_removes_old_row", "INSERT OR REPLACE INTO t VALUES(3, 'a', 'z')", "",
     "2|b|y\n3|a|z"},
    {"replace_of_two_rows", "INSERT OR REPLACE INTO t VALUES(1, 'b', 'z')", "", "1|b|z"},
    {"ignore_goes_on_with_next_row",
     "INSERT OR IGNORE INTO t SELECT k + 10, CASE k WHEN 1 THEN 'a' ELSE 'q' END, n FROM t", "",
     "1|a|x\n2|b|y\n12|q|y"},
    {"abort_undoes_the_statement",
     "INSERT INTO t SELECT k + 10, CASE k WHEN 2 THEN 'a' ELSE 'q' END, n FROM t",
     "error: CONSTRAINT column u is not unique", kOriginal},
    // FAIL outside a transaction: the statement's own transaction goes.
    {"fail_outside_transaction",
     "INSERT OR FAIL INTO t SELECT k + 10, CASE k WHEN 2 THEN 'a' ELSE 'q' END, n FROM t",
     "error: CONSTRAINT column u is not unique", kOriginal},
    {"insert_from_same_table", "INSERT INTO t SELECT k + 2, u || '2', n FROM t", "",
     "1|a|x\n2|b|y\n3|a2|x\n4|b2|y"},
    // UPDATE.
    {"update_unique_aborts", "UPDATE t SET u = 'a' WHERE k = 2",
     "error: CONSTRAINT column u is not unique", kOriginal},
    {"update_replace", "UPDATE OR REPLACE t SET u = 'a' WHERE k = 2", "", "2|a|y"},
    {"update_ignore", "UPDATE OR IGNORE t SET u = 'a'", "", kOriginal},
    {"update_rows_meet_index_one_at_a_time", "UPDATE t SET u = CASE k WHEN 1 THEN 'b' ELSE 'c' END",
     "error: CONSTRAINT column u is not unique", kOriginal},
    {"update_rowid", "UPDATE t SET k = k + 100", "", "101|a|x\n102|b|y"},
    {"update_rowid_by_name", "UPDATE t SET rowid = 7 WHERE u = 'b'", "", "1|a|x\n7|b|y"},
    {"update_rowid_collides", "UPDATE t SET k = 2 WHERE k = 1",
     "error: CONSTRAINT PRIMARY KEY must be unique", kOriginal},
    {"update_rowid_unchanged", "UPDATE t SET k = k", "", kOriginal},
    {"update_not_null", "UPDATE t SET n = NULL WHERE k = 1",
     "error: CONSTRAINT t.n may not be NULL", kOriginal},
    {"update_no_such_column", "UPDATE t SET nosuch = 1", "error: ERROR no such column: nosuch",
     kOriginal},
    {"update_keeps_index_in_step", "UPDATE t SET u = u || '!'; DELETE FROM t WHERE u = 'a!'", "",
     "2|b!|y"},
    // DELETE.
    {"delete_where", "DELETE FROM t WHERE u = 'a'", "", "2|b|y"},
    {"delete_all", "DELETE FROM t; INSERT INTO t(u) VALUES('a')", "", "1|a|d"},
    {"delete_where_true", "DELETE FROM t WHERE 1", "", ""},
};

TEST_F(MemoryDb, ConflictActionsAndTheirEffects) {
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    // Cases change or delete rows, so each one starts again from the two rows of kSetup.
    ASSERT_NO_FATAL_FAILURE(Reopen(kSetup));
    EXPECT_EQ(c.want, Run(c.sql));
    // Rows are compared in key order, so the expected text does not depend on the order of
    // insertion.
    EXPECT_EQ(c.data, Run("SELECT * FROM t ORDER BY k"));
    // The unique index on u holds exactly the rows: a scan through it counts the same.
    EXPECT_EQ(Run("SELECT count(*) FROM t"), Run("SELECT count(*) FROM t WHERE u >= ''"));
  }
}

TEST_F(MemoryDb, NullsAreNeverDuplicatesInAUniqueIndex) {
  Run("CREATE TABLE p(a, b, UNIQUE(a, b))");
  // Two NULLs do not count as equal, so a key with a NULL in it conflicts with nothing, even where
  // its other column matches.
  EXPECT_EQ("", Run("INSERT INTO p VALUES(1, NULL); INSERT INTO p VALUES(1, NULL)"));
  // The first INSERT of (1, 2) succeeds and only the second is refused. As each is a statement of
  // its own, the first row stays.
  EXPECT_EQ("error: CONSTRAINT columns a, b are not unique",
            Run("INSERT INTO p VALUES(1, 2); INSERT INTO p VALUES(1, 2)"));
  // That makes two rows with a NULL and one (1, 2).
  EXPECT_EQ("3", Run("SELECT count(*) FROM p"));
}

TEST_F(MemoryDb, UniquenessMessageStopsAtItsLimit) {
  std::string cols, names;
  // Each name is 32 characters long, so eight of them overrun the space for names in the message.
  for (int i = 0; i < 8; i++) {
    std::string c = "column_with_a_rather_long_name_" + std::to_string(i);
    // The same list serves as the columns and as the UNIQUE constraint, so that a conflict has to
    // name all eight.
    cols += (i ? ", " : "") + c;
  }
  Run("CREATE TABLE w(" + cols + ", UNIQUE(" + cols + "))");
  std::string vals = "1, 1, 1, 1, 1, 1, 1, 1";
  Run("INSERT INTO w VALUES(" + vals + ")");
  // Four names with their separators take 4 * 32 + 3 * 2 = 134 characters; the message then breaks
  // off at a whole name and ends the list with "...".
  EXPECT_EQ("error: CONSTRAINT columns column_with_a_rather_long_name_0, "
            "column_with_a_rather_long_name_1, column_with_a_rather_long_name_2, "
            "column_with_a_rather_long_name_3, ... are not unique",
            Run("INSERT INTO w VALUES(" + vals + ")"));
}

TEST_F(MemoryDb, ReplaceIndicesAreCheckedAfterTheOthers) {
  // b is REPLACE and declared first; c's ABORT check must still run before any row goes.
  Run("CREATE TABLE r(b UNIQUE ON CONFLICT REPLACE, c UNIQUE);"
      "INSERT INTO r VALUES(1, 1); INSERT INTO r VALUES(2, 2)");
  // The new row (1, 2) collides with (1, 1) on b and with (2, 2) on c. If the REPLACE on b acted
  // first, (1, 1) would already be deleted when c refuses the row.
  EXPECT_EQ("error: CONSTRAINT column c is not unique", Run("INSERT INTO r VALUES(1, 2)"));
  EXPECT_EQ("1|1\n2|2", Run("SELECT * FROM r ORDER BY b"));
  // Here only b collides, so the REPLACE goes ahead and (1, 3) takes the place of (1, 1).
  EXPECT_EQ("", Run("INSERT INTO r VALUES(1, 3)"));
  EXPECT_EQ("1|3\n2|2", Run("SELECT * FROM r ORDER BY b"));
}

TEST_F(MemoryDb, InsertSelectFromItselfDoublesTheTable) {
  Run("CREATE TABLE d(x); INSERT INTO d VALUES(1); INSERT INTO d VALUES(2)");
  // Each INSERT must read only the rows that were there when it began; if it also met the rows it
  // adds, it would keep feeding itself. The first turns 1, 2 into four rows, and the second adds
  // ten times each of those four, which gives eight.
  ASSERT_EQ("", Run("INSERT INTO d SELECT * FROM d; INSERT INTO d SELECT x * 10 FROM d"));
  EXPECT_EQ("1\n1\n2\n2\n10\n10\n20\n20", Run("SELECT x FROM d ORDER BY x"));
}

TEST_F(MemoryDb, CountChangesReturnsOneRowPerStatement) {
  Run(kSetup);
  // The flag is set after the setup, so only the statements below return their counts.
  db_->flags |= FLAG_COUNT_CHANGES;
  EXPECT_EQ("1", Run("INSERT INTO t(u) VALUES('c')"));
  // After the INSERT the keys are 1, 2 and 3, so k > 1 matches two rows.
  EXPECT_EQ("2", Run("UPDATE t SET n = 'q' WHERE k > 1"));
  EXPECT_EQ("1", Run("DELETE FROM t WHERE k = 1"));
  // Row 1 is already gone, which leaves two. A DELETE without WHERE must report its rows too.
  EXPECT_EQ("2", Run("DELETE FROM t"));
  std::string names;
  // The heading of the count is wanted here rather than its value, so the test calls ombrex_exec
  // with its own callback. The lambda captures nothing, as it has to convert to a plain function
  // pointer; the string reaches it through arg.
  ombrex_exec(db_, "INSERT INTO t(u) VALUES('e')",
              [](void *arg, int, char **, char **cols) {
                *static_cast<std::string *>(arg) = cols[0];
                return 0;
              },
              &names, nullptr);
  EXPECT_EQ("rows inserted", names);
}

}  // namespace
