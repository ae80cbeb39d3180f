// BEGIN, COMMIT and ROLLBACK, and what a failing statement leaves of an explicit
// transaction under each conflict action.
#include <gtest/gtest.h>

#include <string>

#include "sql/build.h"
#include "api/main.h"
#include "sql_runner.h"

using ombrex_test::MemoryDb;

namespace {

TEST_F(MemoryDb, TransactionStatementsCheckTheState) {
  EXPECT_EQ("error: ERROR cannot commit - no transaction is active", Run("COMMIT"));
  EXPECT_EQ("error: ERROR cannot rollback - no transaction is active", Run("ROLLBACK"));
  EXPECT_EQ("", Run("BEGIN"));
  EXPECT_EQ("error: ERROR cannot start a transaction within a transaction", Run("BEGIN TRANSACTION"));
  EXPECT_EQ("", Run("END TRANSACTION"));
  EXPECT_NE("", Run("EXPLAIN BEGIN"));  // listed, but the state does not change
  EXPECT_EQ(0u, db_->flags & FLAG_IN_TRANSACTION);
}

TEST_F(MemoryDb, RollbackUndoesRowsAndSchema) {
  Run("CREATE TABLE t(a); INSERT INTO t VALUES(1)");
  ASSERT_EQ("", Run("BEGIN; INSERT INTO t VALUES(2); CREATE TABLE u(b); CREATE INDEX ta ON t(a)"));
  EXPECT_EQ("2", Run("SELECT count(*) FROM t"));
  ASSERT_EQ("", Run("ROLLBACK"));
  EXPECT_EQ("1", Run("SELECT a FROM t"));
  EXPECT_EQ("error: ERROR no such table: u", Run("SELECT * FROM u"));
  EXPECT_EQ("table|t", Run("SELECT type, name FROM ombrex_master"));
}

TEST_F(MemoryDb, CommitKeepsTheTransactionsWork) {
  Run("CREATE TABLE t(a)");
  ASSERT_EQ("", Run("BEGIN; INSERT INTO t VALUES(1); CREATE TABLE u(b); COMMIT"));
  EXPECT_EQ("1", Run("SELECT a FROM t"));
  EXPECT_EQ("", Run("SELECT * FROM u"));
}

struct Case {
  const char *name;
  const char *failing;  // run inside BEGIN after one good insert
  const char *data;     // rows of t afterwards, before COMMIT
  bool stillOpen;       // the transaction survives the failure
};

// t(k INTEGER PRIMARY KEY, u UNIQUE) holds (1, 'a'); the transaction has added (2, 'b').
// The failing statement first adds (11, 'q'), then (12, 'a') collides on u.
const Case kCases[] = {
    {"abort", "INSERT OR ABORT INTO t SELECT k + 10, CASE k WHEN 1 THEN 'q' ELSE 'a' END FROM t",
     "1|a\n2|b", true},
    {"fail", "INSERT OR FAIL INTO t SELECT k + 10, CASE k WHEN 1 THEN 'q' ELSE 'a' END FROM t",
     "1|a\n2|b\n11|q", true},
    {"rollback",
     "INSERT OR ROLLBACK INTO t SELECT k + 10, CASE k WHEN 1 THEN 'q' ELSE 'a' END FROM t", "1|a",
     false},
    {"ignore", "INSERT OR IGNORE INTO t SELECT k + 10, CASE k WHEN 1 THEN 'q' ELSE 'a' END FROM t",
     "1|a\n2|b\n11|q", true},
};

TEST_F(MemoryDb, FailingStatementInsideATransaction) {
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(Reopen(
        "CREATE TABLE t(k INTEGER PRIMARY KEY, u UNIQUE); INSERT INTO t VALUES(1, 'a');"
        "BEGIN; INSERT INTO t VALUES(2, 'b')"));
    std::string outcome = Run(c.failing);
    if (std::string(c.name) == "ignore") {
      EXPECT_EQ("", outcome);
    } else {
      EXPECT_EQ("error: CONSTRAINT column u is not unique", outcome);
    }
    EXPECT_EQ(c.data, Run("SELECT * FROM t ORDER BY k"));
    EXPECT_EQ(c.stillOpen, (db_->flags & FLAG_IN_TRANSACTION) != 0);
    if (c.stillOpen) {
      EXPECT_EQ("", Run("COMMIT"));
      EXPECT_EQ(c.data, Run("SELECT * FROM t ORDER BY k"));
    }
  }
}

TEST_F(MemoryDb, BeginOnConflictSetsTheDefaultAction) {
  Run("CREATE TABLE t(u UNIQUE); INSERT INTO t VALUES('a')");
  ASSERT_EQ("", Run("BEGIN ON CONFLICT IGNORE"));
  EXPECT_EQ("", Run("INSERT INTO t VALUES('a'); INSERT INTO t VALUES('b')"));
  // The statement's own clause still wins over the transaction's.
  EXPECT_EQ("error: CONSTRAINT column u is not unique", Run("INSERT OR ABORT INTO t VALUES('a')"));
  ASSERT_EQ("", Run("COMMIT"));
  EXPECT_EQ(CONFLICT_DEFAULT, db_->onError);
  EXPECT_EQ("a\nb", Run("SELECT u FROM t ORDER BY u"));
  EXPECT_EQ("error: CONSTRAINT column u is not unique", Run("INSERT INTO t VALUES('a')"));
}

// Inside a transaction a statement that refuses a row after it has already removed
// something must undo that removal: a REPLACE on the rowid drops the old row's index
// entries before a later UNIQUE check aborts, and CREATE UNIQUE INDEX has written its
// schema row and part of its tree before it meets the duplicate.
TEST_F(MemoryDb, AbortInsideATransactionUndoesWhatTheStatementRemovedOrWrote) {
  ASSERT_EQ("", Run("CREATE TABLE t(k INTEGER PRIMARY KEY ON CONFLICT REPLACE, u UNIQUE);"
                    "INSERT INTO t VALUES(1, 'a'); INSERT INTO t VALUES(2, 'b'); BEGIN"));
  EXPECT_EQ("error: CONSTRAINT column u is not unique", Run("INSERT INTO t VALUES(1, 'b')"));
  EXPECT_EQ("1", Run("SELECT k FROM t WHERE u = 'a'"));
  EXPECT_EQ("error: CONSTRAINT indexed columns are not unique",
            Run("INSERT INTO t VALUES(3, 'a2'); CREATE TABLE d(x); INSERT INTO d VALUES(1);"
                "INSERT INTO d VALUES(1); CREATE UNIQUE INDEX dx ON d(x)"));
  ASSERT_EQ("", Run("COMMIT"));
  EXPECT_EQ("1|a\n2|b\n3|a2", Run("SELECT * FROM t ORDER BY k"));
  EXPECT_EQ("1", Run("SELECT k FROM t WHERE u = 'a'"));
  EXPECT_EQ("index|(t autoindex 1)\ntable|d\ntable|t",
            Run("SELECT type, name FROM ombrex_master ORDER BY name"));
  EXPECT_EQ("error: ERROR no such index: dx", Run("DROP INDEX dx"));
}

TEST_F(MemoryDb, ReplaceFromBeginKeepsEveryIndexOfAnUpdateInStep) {
  // The UPDATE changes only a; the replaced row must leave index b too.
  Run("CREATE TABLE t(a UNIQUE, b UNIQUE, c); INSERT INTO t VALUES(1, 1, 1);"
      "INSERT INTO t VALUES(2, 2, 2)");
  ASSERT_EQ("", Run("BEGIN ON CONFLICT REPLACE; UPDATE t SET a = 2 WHERE c = 1; COMMIT"));
  EXPECT_EQ("2|1|1", Run("SELECT * FROM t"));
  EXPECT_EQ("", Run("SELECT c FROM t WHERE b = 2"));
  EXPECT_EQ("", Run("INSERT INTO t VALUES(3, 2, 3)"));  // b = 2 is free again
  EXPECT_EQ("1\n3", Run("SELECT c FROM t WHERE b > 0 ORDER BY b"));
}

TEST_F(MemoryDb, RowTooLargeInsideATransactionLeavesNoIndexEntry) {
  ASSERT_EQ("", Run("CREATE TABLE t(k, a, b); CREATE INDEX tk ON t(k); BEGIN"));
  std::string half(600000, 'y');
  EXPECT_EQ("error: TOOBIG too much data for one table row",
            Run("INSERT INTO t VALUES(1, '" + half + "', '" + half + "')"));
  ASSERT_EQ("", Run("COMMIT"));
  EXPECT_EQ("0|0", Run("SELECT (SELECT count(*) FROM t), count(*) FROM t WHERE k = 1"));
}

TEST_F(MemoryDb, FailedCreateTableAsSelectInsideATransactionLeavesNoTable) {
  ASSERT_EQ("", Run("CREATE TABLE t(a); INSERT INTO t VALUES('x');"
                    "INSERT INTO t VALUES('" + std::string(600000, 'y') + "'); BEGIN"));
  EXPECT_EQ("error: TOOBIG too much data for one table row",
            Run("CREATE TABLE c AS SELECT a, a || a AS b FROM t"));
  EXPECT_EQ("t", Run("SELECT name FROM ombrex_master"));
  ASSERT_EQ("", Run("COMMIT"));
  EXPECT_EQ("error: ERROR no such table: c", Run("SELECT count(*) FROM c"));
}
}  // namespace

namespace {

// A rollback replays the statement's undo log before the transaction's: a row changed
// by the transaction and again by the statement that fails ends as before BEGIN.
TEST_F(MemoryDb, RollbackReplaysTheStatementsUndoBeforeTheTransactions) {
  ASSERT_EQ("", Run("CREATE TABLE t(a INTEGER PRIMARY KEY, b UNIQUE, c);"
                    "INSERT INTO t VALUES(1, 'one', 'before'); INSERT INTO t VALUES(2, 'two', 'x')"));
  ASSERT_EQ("", Run("BEGIN; UPDATE t SET c = 'in transaction' WHERE a = 1"));
  // Row 1 is changed first; row 2 then takes row 1's b and fails.
  EXPECT_EQ("error: CONSTRAINT column b is not unique",
            Run("UPDATE OR ROLLBACK t SET c = 'in statement', b = CASE a WHEN 2 THEN 'one' ELSE b END"));
  EXPECT_EQ(0u, db_->flags & FLAG_IN_TRANSACTION);
  EXPECT_EQ("1|one|before\n2|two|x", Run("SELECT * FROM t ORDER BY a"));
}

}  // namespace
