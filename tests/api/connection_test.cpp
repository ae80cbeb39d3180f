// Opening and closing connections, running text with ombrex_exec, change counting,
// hooks, and calls made out of sequence.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/main.h"
#include "sql_runner.h"

using ombrex_test::MemoryDb;

namespace {

// Calls pile up over statements and over separate ombrex_exec calls, as nothing here clears them.
// A stopAfter of N lets N callbacks pass and stops at the next; -1 never stops.
struct Recorder {
  std::vector<std::string> calls;  // "col,col=val|val" per callback; "(none)" for a null row
  int stopAfter = -1;
};

int record(void *arg, int n, char **values, char **names) {
  auto *r = static_cast<Recorder *>(arg);
  std::string s;
  for (int i = 0; i < n; i++) s += std::string(i ? "," : "") + names[i];
  s += "=";
  // A null array means there is no row at all, whereas a null entry within the array is one NULL
  // column. The two are written differently so that tests can tell them apart.
  if (values == nullptr) {
    s += "(none)";
  } else {
    for (int i = 0; i < n; i++) s += std::string(i ? "|" : "") + (values[i] ? values[i] : "NULL");
  }
  r->calls.push_back(s);
  // The size already includes this call: with stopAfter 0 the first callback compares 1 > 0 and
  // returns 1, which makes ombrex_exec stop.
  return r->stopAfter >= 0 && (int)r->calls.size() > r->stopAfter;
}

TEST(Open, MemoryDatabaseStartsWithOnlyItsSchemaTable) {
  char *zErr = nullptr;
  ombrex *db = ombrex_open(":memory:", 0, &zErr);
  ASSERT_NE(nullptr, db);
  EXPECT_EQ(nullptr, zErr);
  EXPECT_EQ(2, db->tempStore);  // temporary tables live in memory too
  EXPECT_EQ(4, db->fileFormat);
  EXPECT_EQ("0", ombrex_test::Run(db, "SELECT count(*) FROM ombrex_master"));
  EXPECT_EQ("", ombrex_test::Run(db, "SELECT name FROM ombrex_temp_master"));
  ombrex_close(db);
}

TEST_F(MemoryDb, TextWithoutStatementsRunsNothing) {
  for (const char *sql : {"", "   \n\t", "-- only a comment\n", ";;", "/* c */ ; ;"}) {
    SCOPED_TRACE(sql);
    Recorder r;
    EXPECT_RC(OMBREX_OK, ombrex_exec(db_, sql, record, &r, nullptr));
    EXPECT_TRUE(r.calls.empty());
  }
  // With a live connection, null text counts as empty text and is not misuse.
  EXPECT_RC(OMBREX_OK, ombrex_exec(db_, nullptr, nullptr, nullptr, nullptr));
}

TEST_F(MemoryDb, ExecCallsBackForEveryStatementWithItsColumns) {
  Run("CREATE TABLE t(a, b); INSERT INTO t VALUES(1, 'x'); INSERT INTO t VALUES(2, NULL);");
  Recorder r;
  ASSERT_RC(OMBREX_OK, ombrex_exec(db_, "SELECT a, b FROM t; SELECT b AS bee FROM t WHERE a = 1",
                                   record, &r, nullptr));
  // One list for both statements shows the order of the callbacks, and that the names change with
  // the statement, alias included.
  EXPECT_EQ((std::vector<std::string>{"a,b=1|x", "a,b=2|NULL", "bee=x"}), r.calls);
}

TEST_F(MemoryDb, CallbackThatStopsAbortsTheRestOfTheText) {
  Run("CREATE TABLE t(a); INSERT INTO t VALUES(1); INSERT INTO t VALUES(2);");
  Recorder r;
  r.stopAfter = 0;
  char *zErr = nullptr;
  EXPECT_RC(OMBREX_ABORT,
            ombrex_exec(db_, "SELECT a FROM t; INSERT INTO t VALUES(3);", record, &r, &zErr));
  // A stop requested by the callback returns a code but stores no message, so there is nothing to
  // free.
  EXPECT_EQ(nullptr, zErr);
  EXPECT_EQ(1u, r.calls.size());
  // Still the two rows from the setup: the INSERT behind the stopped SELECT never ran.
  EXPECT_EQ("2", Run("SELECT count(*) FROM t"));
}

TEST_F(MemoryDb, EmptyResultCallbacksReportAQueryWithoutRows) {
  Run("CREATE TABLE t(a, b)");
  Recorder r;
  ASSERT_RC(OMBREX_OK, ombrex_exec(db_, "SELECT a, b FROM t", record, &r, nullptr));
  EXPECT_TRUE(r.calls.empty());
  // The flag is set directly on the connection. The recorder can be reused because the first query
  // left it empty, so the list checked below holds just the one callback.
  db_->flags |= FLAG_EMPTY_RESULT_CALLBACKS;
  ASSERT_RC(OMBREX_OK, ombrex_exec(db_, "SELECT a, b FROM t", record, &r, nullptr));
  EXPECT_EQ((std::vector<std::string>{"a,b=(none)"}), r.calls);
}

TEST_F(MemoryDb, ChangesAddUpOverTheStatementsOfOneCall) {
  Run("CREATE TABLE t(a); INSERT INTO t VALUES(1); INSERT INTO t VALUES(2);"
      "INSERT INTO t VALUES(3);");
  ASSERT_EQ("", Run("UPDATE t SET a = a + 1 WHERE a < 3; UPDATE t SET a = 0;"));
  // The first UPDATE changes the rows 1 and 2, the second all three: 2 + 3 = 5 for the call, and 3
  // for its last statement.
  EXPECT_EQ(5, ombrex_changes(db_));
  EXPECT_EQ(3, ombrex_last_statement_changes(db_));
  ASSERT_EQ("", Run("DELETE FROM t WHERE a = 0"));
  EXPECT_EQ(3, ombrex_changes(db_));  // a new call starts counting again
}

TEST_F(MemoryDb, InsertRecordsTheLastRowid) {
  Run("CREATE TABLE t(k INTEGER PRIMARY KEY, v)");
  Run("INSERT INTO t VALUES(41, 'a')");
  EXPECT_EQ(41, ombrex_last_insert_rowid(db_));
  Run("INSERT INTO t(v) VALUES('b')");
  // With the key omitted, the new row gets one more than the largest key, 41 + 1.
  EXPECT_EQ(42, ombrex_last_insert_rowid(db_));
}

TEST_F(MemoryDb, CompileStopsAfterTheFirstStatement) {
  const char *zSql = "SELECT 1; SELECT 2;";
  const char *zTail = nullptr;
  ombrex_vm *pVm = nullptr;
  ASSERT_RC(OMBREX_OK, ombrex_compile(db_, zSql, &zTail, &pVm, nullptr));
  ASSERT_NE(nullptr, pVm);
  // The tail begins right behind the first semicolon, so it keeps the leading space. Compiling
  // again from there would take the next statement.
  EXPECT_STREQ(" SELECT 2;", zTail);
  EXPECT_RC(OMBREX_OK, ombrex_finalize(pVm, nullptr));
}

void traceInto(void *arg, const char *sql) { static_cast<std::vector<std::string> *>(arg)->push_back(sql); }

TEST_F(MemoryDb, TraceSeesEachStatementAsWritten) {
  std::vector<std::string> seen;
  ombrex_trace(db_, traceInto, &seen);
  Run("CREATE TABLE t(a);  -- made\n  INSERT INTO t VALUES(1)");
  // The first text includes its semicolon. The comment behind it belongs to the second statement,
  // whose text starts after the blanks.
  EXPECT_EQ((std::vector<std::string>{"CREATE TABLE t(a);", "-- made\n  INSERT INTO t VALUES(1)"}),
            seen);
}

TEST_F(MemoryDb, CloseWithAnOpenProgramRefusesFurtherWork) {
  ombrex_vm *pVm = nullptr;
  ASSERT_RC(OMBREX_OK, ombrex_compile(db_, "SELECT 1", nullptr, &pVm, nullptr));
  // The open program keeps the connection's memory alive, which is why db_ can still be passed to
  // ombrex_compile below and be refused with a message.
  ombrex_close(db_);
  EXPECT_RC(OMBREX_MISUSE, ombrex_step(pVm, nullptr, nullptr, nullptr));
  char *zErr = nullptr;
  ombrex_vm *pOther = nullptr;
  EXPECT_RC(OMBREX_MISUSE, ombrex_compile(db_, "SELECT 2", nullptr, &pOther, &zErr));
  EXPECT_STREQ("library routine called out of sequence", zErr);
  ombrex_freemem(zErr);
  ombrex_finalize(pVm, nullptr);  // the last program releases the connection
  // The pointer no longer refers to a live connection, so it is cleared to keep the fixture from
  // using it again.
  db_ = nullptr;
}

// A null connection is a call out of sequence: refused with the misuse code and its
// message where one can be stored, never followed.
TEST(NullConnection, EveryEntryPointRefusesIt) {
  char *zErr = nullptr;
  ombrex_vm *pVm = nullptr;
  EXPECT_RC(OMBREX_MISUSE, ombrex_exec(nullptr, "SELECT 1", nullptr, nullptr, &zErr));
  EXPECT_STREQ("library routine called out of sequence", zErr);
  ombrex_freemem(zErr);
  EXPECT_RC(OMBREX_MISUSE, ombrex_compile(nullptr, "SELECT 1", nullptr, &pVm, nullptr));
  EXPECT_EQ(nullptr, pVm);
  char **azResult = nullptr;
  EXPECT_RC(OMBREX_MISUSE, ombrex_get_table(nullptr, "SELECT 1", &azResult, nullptr, nullptr,
                                            nullptr));
  // azResult starts as null, so this call is given either null or whatever the refused call
  // stored.
  ombrex_free_table(azResult);
  EXPECT_EQ(0, ombrex_changes(nullptr));
  EXPECT_EQ(0, ombrex_last_insert_rowid(nullptr));
  EXPECT_EQ(0, ombrex_last_statement_changes(nullptr));
  EXPECT_EQ(nullptr, ombrex_trace(nullptr, nullptr, nullptr));
  EXPECT_EQ(nullptr, ombrex_commit_hook(nullptr, nullptr, nullptr));
  EXPECT_RC(OMBREX_MISUSE, ombrex_set_authorizer(nullptr, nullptr, nullptr));
  // No results are checked from here on; the test is that each call returns without following the
  // null pointer.
  ombrex_interrupt(nullptr);
  ombrex_busy_handler(nullptr, nullptr, nullptr);
  ombrex_busy_timeout(nullptr, 100);
  ombrex_progress_handler(nullptr, 1, nullptr, nullptr);
  ombrex_close(nullptr);
}

// Counts its calls through arg and returns nonzero, which turns the commit down.
int commitRefuses(void *arg) {
  ++*static_cast<int *>(arg);
  return 1;
}

TEST_F(MemoryDb, CommitHookCanRefuseTheCommit) {
  // The table is made before the hook is set; otherwise its own commit would be refused and
  // counted.
  Run("CREATE TABLE t(a)");
  int calls = 0;
  ombrex_commit_hook(db_, commitRefuses, &calls);
  EXPECT_EQ("error: CONSTRAINT constraint failed", Run("INSERT INTO t VALUES(1)"));
  EXPECT_EQ(1, calls);
  ombrex_commit_hook(db_, nullptr, nullptr);
  // The refused commit also undid the INSERT, so the table is empty again.
  EXPECT_EQ("0", Run("SELECT count(*) FROM t"));
}

}  // namespace

namespace {

TEST_F(MemoryDb, GetTableCollectsNamesAndRowsOfRealQueries) {
  Run("CREATE TABLE t(a, b); INSERT INTO t VALUES(1, NULL); INSERT INTO t VALUES(2, 'x')");
  char **table = nullptr;
  int rows = -1, cols = -1;
  ASSERT_RC(OMBREX_OK, ombrex_get_table(db_, "SELECT a, b FROM t; SELECT 3, 'y'", &table, &rows,
                                        &cols, nullptr));
  // ASSERT, because the indexes below rely on these sizes. Both queries have two columns, so their
  // rows (2 + 1) land in one table.
  ASSERT_EQ(3, rows);
  ASSERT_EQ(2, cols);
  EXPECT_STREQ("a", table[0]);
  EXPECT_STREQ("b", table[1]);
  EXPECT_STREQ("1", table[2]);
  EXPECT_EQ(nullptr, table[3]);
  // The names fill the first cols entries and the rows follow, so row r, column c, both from 0, is
  // at (r + 1) * cols + c. The last row's second value is at (2 + 1) * 2 + 1 = 7.
  EXPECT_STREQ("y", table[7]);
  ombrex_free_table(table);

  char *zErr = nullptr;
  EXPECT_RC(OMBREX_ERROR, ombrex_get_table(db_, "SELECT a FROM t; SELECT a, b FROM t", &table,
                                           &rows, &cols, &zErr));
  // table still held the freed pointer before this call, so null here shows that a failure
  // overwrites it and leaves nothing to free.
  EXPECT_EQ(nullptr, table);
  EXPECT_STREQ("ombrex_get_table() called with two or more incompatible queries", zErr);
  ombrex_freemem(zErr);
  EXPECT_RC(OMBREX_ERROR, ombrex_get_table(db_, "SELECT * FROM nosuch", &table, &rows, &cols, &zErr));
  EXPECT_STREQ("no such table: nosuch", zErr);
  ombrex_freemem(zErr);
}

}  // namespace
