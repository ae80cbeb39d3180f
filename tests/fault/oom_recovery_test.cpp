// A failed allocation belongs to the statement that met it: that statement ends with
// OMBREX_NOMEM and "out of memory" and is rolled back, the next statement on the same
// connection works, and other connections never notice. The failure counter is left
// as the failures made it (never reset here), so nothing but the engine's own
// bookkeeping can make the next statement succeed.
#include <gtest/gtest.h>

#include <string>

#include "sql_runner.h"
#include "temp_dir.h"
#include "util/testhooks.h"
#include "util/util.h"

namespace {



const char kSetup[] =
    "PRAGMA cache_size = 10;"
    "CREATE TABLE t(a INTEGER PRIMARY KEY, b, c UNIQUE);"
    "CREATE INDEX tb ON t(b);"
    "INSERT INTO t VALUES(1, 'one', 1);"
    "INSERT INTO t VALUES(2, 'two', 2);";

// Enough 900-byte rows to need many more pages than the 10-page cache holds, so that
// some runs fail while the pager allocates a page in the middle of the transaction.
const char kStatement[] =
    "INSERT INTO t SELECT NULL, b || substr(x.c, 1, 900), a * 1000 + x.c "
    "FROM t, (SELECT c FROM t) AS x";

const char kState[] = "SELECT count(*), sum(length(b)), max(c) FROM t; PRAGMA integrity_check";

std::string runWithFailingAllocation(ombrex *db, const char *zSql, int n, bool *hit) {
  ombrexTestMallocCountdown = n;
  std::string out = ombrex_test::Run(db, zSql);
  *hit = ombrexTestMallocCountdown == 0;
  ombrexTestMallocCountdown = 0;
  return out;
}

TEST(OutOfMemoryRecovery, NextStatementWorksAndOtherConnectionsNeverNotice) {
  for (bool inFile : {false, true}) {
    SCOPED_TRACE(inFile ? "file database" : "in-memory database");
    ombrex_test::TempDir dir;
    std::string name = inFile ? dir.File("t.db") : ":memory:";
    ombrex *other = ombrex_open(":memory:", 0, nullptr);
    ASSERT_NE(nullptr, other);
    ASSERT_EQ("", ombrex_test::Run(other, "CREATE TABLE o(x); INSERT INTO o VALUES('kept')"));

    ombrex *db = ombrex_open(name.c_str(), 0, nullptr);
    ASSERT_NE(nullptr, db);
    ASSERT_EQ("", ombrex_test::Run(db, kSetup));
    std::string before = ombrex_test::Run(db, kState);
    ASSERT_EQ("", ombrex_test::Run(db, kStatement));
    std::string after = ombrex_test::Run(db, kState);
    ASSERT_NE(before, after);
    ASSERT_EQ("", ombrex_test::Run(db, "DELETE FROM t WHERE a > 2"));

    int failedRuns = 0;
    bool hit = true;
    for (int n = 1; hit && n < 20000; n++) {
      SCOPED_TRACE("failing allocation " + std::to_string(n));
      std::string out = runWithFailingAllocation(db, kStatement, n, &hit);
      if (hit && out != "") {
        failedRuns++;
        ASSERT_EQ("error: NOMEM out of memory", out);
        // Rolled back: the state before the statement, and the connection works on.
        ASSERT_EQ(before, ombrex_test::Run(db, kState));
      } else {
        ASSERT_EQ("", out);
        ASSERT_EQ(after, ombrex_test::Run(db, kState));
      }
      ASSERT_EQ("kept", ombrex_test::Run(other, "SELECT x FROM o"));
      if (inFile) {
        // The failed statement left no lock behind: another connection can write.
        ombrex *peer = ombrex_open(name.c_str(), 0, nullptr);
        ASSERT_NE(nullptr, peer);
        EXPECT_EQ("", ombrex_test::Run(peer, "BEGIN; INSERT INTO t VALUES(NULL, 'p', -1); ROLLBACK"));
        ombrex_close(peer);
      }
      ASSERT_EQ("", ombrex_test::Run(db, "DELETE FROM t WHERE a > 2"));
    }
    EXPECT_FALSE(hit);
    EXPECT_LT(50, failedRuns);
    EXPECT_NE(0, ombrex_malloc_failed);  // the failures are still counted

    // New connections open, and both old ones still write.
    ombrex *fresh = ombrex_open(name.c_str(), 0, nullptr);
    ASSERT_NE(nullptr, fresh);
    if (inFile) {
      EXPECT_EQ(before, ombrex_test::Run(fresh, kState));
    }
    ombrex_close(fresh);
    EXPECT_EQ("", ombrex_test::Run(db, "INSERT INTO t VALUES(3, 'three', 3)"));
    EXPECT_EQ("", ombrex_test::Run(other, "INSERT INTO o VALUES('more')"));
    EXPECT_EQ("2", ombrex_test::Run(other, "SELECT count(*) FROM o"));
    ombrex_close(db);
    ombrex_close(other);
  }
}

// A statement that runs out of memory inside an open transaction ends the transaction
// (a file's pager has undone it already when it could not get a page): the database
// is as before BEGIN, and the next statement, and the next BEGIN, work.
TEST(OutOfMemoryRecovery, FailureInsideATransactionEndsIt) {
  for (bool inFile : {false, true}) {
    SCOPED_TRACE(inFile ? "file database" : "in-memory database");
    ombrex_test::TempDir dir;
    ombrex *db = ombrex_open(inFile ? dir.File("t.db").c_str() : ":memory:", 0, nullptr);
    ASSERT_NE(nullptr, db);
    ASSERT_EQ("", ombrex_test::Run(db, kSetup));
    std::string before = ombrex_test::Run(db, kState);
    bool hit = true;
    int failedRuns = 0;
    for (int n = 1; hit && n < 20000; n++) {
      SCOPED_TRACE("failing allocation " + std::to_string(n));
      ASSERT_EQ("", ombrex_test::Run(db, "BEGIN; INSERT INTO t VALUES(3, 'three', 3)"));
      std::string out = runWithFailingAllocation(
          db, "SELECT a, b FROM t ORDER BY c DESC, b LIMIT 1", n, &hit);
      if (hit && out != "3|three") {
        failedRuns++;
        ASSERT_EQ("error: NOMEM out of memory", out);
        ASSERT_EQ(before, ombrex_test::Run(db, kState));
      } else {
        ASSERT_EQ("3|three", out);
        ASSERT_EQ("", ombrex_test::Run(db, "ROLLBACK"));
      }
    }
    EXPECT_LT(5, failedRuns);
    EXPECT_EQ("", ombrex_test::Run(db, "BEGIN; INSERT INTO t VALUES(3, 'three', 3); COMMIT"));
    EXPECT_EQ("3|three", ombrex_test::Run(db, "SELECT a, b FROM t WHERE c = 3"));
    ombrex_close(db);
  }
}

// A root page that splits takes its new pages at the end of the file. When one of them
// cannot be had, the rollback cuts the new pages off again: none of them may keep a
// reference to the root, or the connection would hold its lock (and stay unable to
// read) for good.
TEST(OutOfMemoryRecovery, FailedSplitOfARootLeavesNoPageHeld) {
  ombrex_test::TempDir dir;
  std::string name = dir.File("split.db");
  ombrex *db = ombrex_open(name.c_str(), 0, nullptr);
  ASSERT_NE(nullptr, db);
  ASSERT_EQ("", ombrex_test::Run(db, "CREATE TABLE t(a INTEGER PRIMARY KEY, b)"));
  for (int i = 1; i <= 8; i++) {
    ASSERT_EQ("", ombrex_test::Run(db, "INSERT INTO t VALUES(" + std::to_string(i) + ", '" +
                                         std::string(100, 'a' + i) + "')"));
  }
  const std::string grow = "INSERT INTO t VALUES(9, '" + std::string(400, 'z') + "')";
  bool hit = true;
  int failedRuns = 0;
  for (int n = 1; hit && n < 1000; n++) {
    SCOPED_TRACE("failing allocation " + std::to_string(n));
    std::string out = runWithFailingAllocation(db, grow.c_str(), n, &hit);
    if (!hit || out == "") break;
    failedRuns++;
    ASSERT_EQ("error: NOMEM out of memory", out);
    ombrex *peer = ombrex_open(name.c_str(), 0, nullptr);
    ASSERT_NE(nullptr, peer);
    ASSERT_EQ("", ombrex_test::Run(peer, "BEGIN; DELETE FROM t WHERE a = 1; ROLLBACK"));
    ombrex_close(peer);
    ASSERT_EQ("8\nok", ombrex_test::Run(db, "SELECT count(*) FROM t; PRAGMA integrity_check"));
  }
  EXPECT_LT(3, failedRuns);
  EXPECT_EQ("9\nok", ombrex_test::Run(db, "SELECT count(*) FROM t; PRAGMA integrity_check"));
  ombrex_close(db);
}

// A compile that runs out of memory inside an open transaction rolls it back; the next
// statement starts afresh.
TEST(OutOfMemoryRecovery, FailedCompileRollsBackTheTransaction) {
  ombrex *db = ombrex_open(":memory:", 0, nullptr);
  ASSERT_NE(nullptr, db);
  ASSERT_EQ("", ombrex_test::Run(db, "CREATE TABLE t(a); BEGIN; INSERT INTO t VALUES(1)"));
  bool hit = false;
  EXPECT_EQ("error: NOMEM out of memory",
            runWithFailingAllocation(db, "SELECT a, a + 1, upper(a) FROM t WHERE a > 0", 1, &hit));
  EXPECT_TRUE(hit);
  EXPECT_EQ("", ombrex_test::Run(db, "SELECT a FROM t"));
  EXPECT_EQ("", ombrex_test::Run(db, "BEGIN; INSERT INTO t VALUES(2); COMMIT"));
  EXPECT_EQ("2", ombrex_test::Run(db, "SELECT a FROM t"));
  ombrex_close(db);
}

// A user function that uses a second connection: that connection's failure is its
// own, and the statement calling the function goes on as if nothing happened.
struct Inner {
  ombrex *db;
  int rc;
};

void innerFunction(ombrex_func *ctx, int, const char **) {
  Inner *p = (Inner *)ombrex_user_data(ctx);
  ombrexTestMallocCountdown = 1;
  p->rc = ombrex_exec(p->db, "SELECT 1", nullptr, nullptr, nullptr);
  ombrexTestMallocCountdown = 0;
  ombrex_set_result_string(ctx, "nested done", -1);
}

TEST(OutOfMemoryRecovery, NestedCallOnAnotherConnectionKeepsItsFailure) {
  ombrex *db = ombrex_open(":memory:", 0, nullptr);
  Inner inner = {ombrex_open(":memory:", 0, nullptr), 0};
  ASSERT_NE(nullptr, db);
  ASSERT_NE(nullptr, inner.db);
  ASSERT_RC(OMBREX_OK, ombrex_create_function(db, "nested", 0, innerFunction, &inner));
  EXPECT_EQ("nested done|2", ombrex_test::Run(db, "SELECT nested(), 1 + 1"));
  EXPECT_RC(OMBREX_NOMEM, inner.rc);
  EXPECT_EQ("1", ombrex_test::Run(inner.db, "SELECT 1"));
  ombrex_close(inner.db);
  ombrex_close(db);
}

}  // namespace
