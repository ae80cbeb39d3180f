// The statement cycle on real statements: compile, bind, step, reset, finalize, and
// stopping a long query with the progress handler or ombrex_interrupt.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "sql_runner.h"

using ombrex_test::MemoryDb;

namespace {

// One compiled INSERT serves three passes of bind, step and reset; finalize comes once, after the
// loop.
TEST_F(MemoryDb, BoundStatementRunsAgainAfterReset) {
  Run("CREATE TABLE t(a, b)");
  ombrex_vm *pVm = nullptr;
  ASSERT_RC(OMBREX_OK, ombrex_compile(db_, "INSERT INTO t VALUES(?, ?)", nullptr, &pVm, nullptr));
  // Parameters count from 1, so with two question marks 0 and 3 lie just outside either end of the
  // range.
  EXPECT_RC(OMBREX_RANGE, ombrex_bind(pVm, 0, "x", -1, 1));
  EXPECT_RC(OMBREX_RANGE, ombrex_bind(pVm, 3, "x", -1, 1));
  for (int i = 0; i < 3; i++) {
    std::string v = std::to_string(i);
    ASSERT_RC(OMBREX_OK, ombrex_bind(pVm, 1, v.c_str(), -1, 1));
    // A null pointer binds SQL NULL, so the pass with i = 1 stores (1, NULL) and the other two
    // store 'txt'.
    ASSERT_RC(OMBREX_OK, ombrex_bind(pVm, 2, i == 1 ? nullptr : "txt", -1, 0));
    int n = -1;
    EXPECT_RC(OMBREX_DONE, ombrex_step(pVm, &n, nullptr, nullptr));
    // Between a step and the next reset the bindings are closed, so this late bind is refused;
    // after the reset the next pass may bind again.
    EXPECT_RC(OMBREX_MISUSE, ombrex_bind(pVm, 1, "late", -1, 1));
    EXPECT_RC(OMBREX_OK, ombrex_reset(pVm, nullptr));
  }
  EXPECT_RC(OMBREX_OK, ombrex_finalize(pVm, nullptr));
  EXPECT_EQ("0|txt\n1|NULL\n2|txt", Run("SELECT a, b FROM t ORDER BY a"));
}

TEST_F(MemoryDb, StepHandsOutRowsAndNames) {
  Run("CREATE TABLE t(a, b); INSERT INTO t VALUES(1, 2)");
  ombrex_vm *pVm = nullptr;
  ASSERT_RC(OMBREX_OK, ombrex_compile(db_, "SELECT a, b AS bee FROM t", nullptr, &pVm, nullptr));
  int n = 0;
  const char **values = nullptr, **names = nullptr;
  ASSERT_RC(OMBREX_ROW, ombrex_step(pVm, &n, &values, &names));
  ASSERT_EQ(2, n);
  EXPECT_STREQ("1", values[0]);
  EXPECT_STREQ("2", values[1]);
  EXPECT_STREQ("a", names[0]);
  EXPECT_STREQ("bee", names[1]);
  // At the end of the rows the values pointer is cleared while the column count stays 2.
  EXPECT_RC(OMBREX_DONE, ombrex_step(pVm, &n, &values, &names));
  EXPECT_EQ(nullptr, values);
  EXPECT_EQ(2, n);
  EXPECT_RC(OMBREX_OK, ombrex_finalize(pVm, nullptr));
}

TEST_F(MemoryDb, FinalizeReportsARunTimeError) {
  Run("CREATE TABLE t(a UNIQUE); INSERT INTO t VALUES(1)");
  ombrex_vm *pVm = nullptr;
  ASSERT_RC(OMBREX_OK, ombrex_compile(db_, "INSERT INTO t VALUES(1)", nullptr, &pVm, nullptr));
  // The step gives the general ERROR; the precise code, CONSTRAINT, and the message come from
  // finalize. Callers must look at both results.
  EXPECT_RC(OMBREX_ERROR, ombrex_step(pVm, nullptr, nullptr, nullptr));
  char *zErr = nullptr;
  EXPECT_RC(OMBREX_CONSTRAINT, ombrex_finalize(pVm, &zErr));
  EXPECT_STREQ("column a is not unique", zErr);
  ombrex_freemem(zErr);
}

TEST_F(MemoryDb, ProgramCompiledBeforeASchemaChangeStopsWithSchema) {
  Run("CREATE TABLE t(a)");
  ombrex_vm *pVm = nullptr;
  ASSERT_RC(OMBREX_OK, ombrex_compile(db_, "INSERT INTO t VALUES(1)", nullptr, &pVm, nullptr));
  ASSERT_EQ("", Run("CREATE TABLE u(b)"));  // changes the schema cookie
  EXPECT_RC(OMBREX_ERROR, ombrex_step(pVm, nullptr, nullptr, nullptr));
  char *zErr = nullptr;
  EXPECT_RC(OMBREX_SCHEMA, ombrex_finalize(pVm, &zErr));
  EXPECT_STREQ("database schema has changed", zErr);
  ombrex_freemem(zErr);
  EXPECT_EQ("0", Run("SELECT count(*) FROM t"));  // nothing was written
  EXPECT_EQ("", Run("INSERT INTO t VALUES(2)"));  // compiled afresh against the new schema
  EXPECT_EQ("1", Run("SELECT count(*) FROM t"));
}

TEST_F(MemoryDb, CompileErrorGivesNoProgram) {
  // Starts as a non-null dummy, so the check below proves that a failed compile writes a null
  // handle. The dummy is never dereferenced.
  ombrex_vm *pVm = reinterpret_cast<ombrex_vm *>(1);
  char *zErr = nullptr;
  EXPECT_RC(OMBREX_ERROR, ombrex_compile(db_, "SELECT * FROM nosuch", nullptr, &pVm, &zErr));
  EXPECT_EQ(nullptr, pVm);
  EXPECT_STREQ("no such table: nosuch", zErr);
  ombrex_freemem(zErr);
}

// A query long enough to be stopped half-way: a three-way cross join.
const char kLongQuery[] = "SELECT count(*) FROM t AS a, t AS b, t AS c";

// Fills t with 0 to 199 in one transaction. The three-way join then has 200 * 200 * 200 =
// 8,000,000 combinations to count.
void fill(MemoryDb *, ombrex *db) {
  ombrex_test::Run(db, "CREATE TABLE t(x); BEGIN");
  for (int i = 0; i < 200; i++) ombrex_test::Run(db, "INSERT INTO t VALUES(" + std::to_string(i) + ")");
  ombrex_test::Run(db, "COMMIT");
}

// A non-zero return asks for the running query to be aborted; the counter shows how often the
// handler was asked.
int stopAtOnce(void *arg) {
  ++*static_cast<int *>(arg);
  return 1;
}

TEST_F(MemoryDb, ProgressHandlerStopsALongQuery) {
  fill(this, db_);
  int calls = 0;
  ombrex_progress_handler(db_, 100, stopAtOnce, &calls);
  EXPECT_EQ("error: ABORT callback requested query abort", Run(kLongQuery));
  // The first non-zero answer ends the query, so there is no second call.
  EXPECT_EQ(1, calls);
  // Must go before the next query, which stopAtOnce could abort as well.
  ombrex_progress_handler(db_, 0, nullptr, nullptr);
  EXPECT_EQ("200", Run("SELECT count(*) FROM t"));
}

TEST_F(MemoryDb, InterruptFromAnotherThreadStopsALongQuery) {
  fill(this, db_);
  std::atomic<bool> started{false};
  int calls = 0;
  // The progress handler only tells the other thread that the query is running.
  ombrex_progress_handler(db_, 1000, [](void *arg) {
    static_cast<std::atomic<bool> *>(arg)->store(true);
    return 0;
  }, &started);
  // Waits for the first progress call before interrupting, so the interrupt cannot come before the
  // query has begun to run.
  std::thread stopper([&] {
    while (!started.load()) std::this_thread::yield();
    ombrex_interrupt(db_);
  });
  std::string outcome = Run(kLongQuery);
  // The thread uses locals by reference and must be joined before they go out of scope; destroying
  // a joinable std::thread ends the process.
  stopper.join();
  (void)calls;
  EXPECT_EQ("error: INTERRUPT interrupted", outcome);
  // The handler holds the address of started, a local, so it is taken off before the test returns.
  ombrex_progress_handler(db_, 0, nullptr, nullptr);
  EXPECT_EQ("200", Run("SELECT count(*) FROM t"));  // the connection goes on working
}

}  // namespace
