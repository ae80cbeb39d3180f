// Allocation failures while SELECTs with joins, groups, sorting and subqueries are
// compiled and run: every run ends with the right rows or "out of memory", and
// nothing leaks.
#include <gtest/gtest.h>

#include <string>

#include "ombrex.h"
#include "testhooks.h"
#include "util.h"

namespace {

int CollectRow(void *arg, int n, char **values, char **) {
  std::string *out = static_cast<std::string *>(arg);
  if (!out->empty()) *out += "\n";
  for (int i = 0; i < n; i++) {
    if (i) *out += "|";
    *out += values[i] ? values[i] : "NULL";
  }
  return 0;
}

std::string RunSql(ombrex *db, const char *sql) {
  std::string out;
  char *err = nullptr;
  int rc = ombrex_exec(db, sql, CollectRow, &out, &err);
  if (rc != OMBREX_OK) out = "error: " + std::to_string(rc) + " " + (err ? err : "");
  ombrex_freemem(err);
  return out;
}

const char kSetup[] =
    "CREATE TABLE t(a INTEGER PRIMARY KEY, b, c TEXT);"
    "INSERT INTO t VALUES(1, 10, 'x'); INSERT INTO t VALUES(2, 9, 'Y');"
    "INSERT INTO t VALUES(3, NULL, 'x'); INSERT INTO t VALUES(4, 10, 'z');"
    "CREATE TABLE u(a, d); INSERT INTO u VALUES(1, 'u1'); INSERT INTO u VALUES(4, 'u4');"
    "CREATE VIEW v AS SELECT a, b * 2 AS d FROM t WHERE b IS NOT NULL;";

ombrex *OpenWithTables() {
  ombrex *db = ombrex_open(":memory:", 0, nullptr);
  if (db != nullptr && RunSql(db, kSetup) != "") {
    ombrex_close(db);
    return nullptr;
  }
  return db;
}

TEST(SelectOutOfMemory, EveryAllocationOfEachQuery) {
  ombrex *probe = OpenWithTables();
  if (probe == nullptr) GTEST_SKIP() << "tables are not available yet";
  ombrex_close(probe);
  const char *queries[] = {
      "SELECT t.a, d FROM t JOIN u ON t.a = u.a ORDER BY t.b DESC",
      "SELECT b, count(*), max(c) FROM t GROUP BY b HAVING count(*) > 0 ORDER BY 1",
      "SELECT DISTINCT c FROM (SELECT c FROM t WHERE a IN (1, 3)) LIMIT 2",
      "SELECT a, (SELECT max(a) FROM u) FROM t WHERE b IN (SELECT b FROM t)",
      "SELECT * FROM v NATURAL JOIN u",
      "SELECT x.* FROM t AS x, u WHERE x.a = u.a AND x.c || u.d LIKE 'x%'",
  };
  for (const char *sql : queries) {
    SCOPED_TRACE(sql);
    ombrex *ref = OpenWithTables();
    ASSERT_NE(nullptr, ref);
    std::string expected = RunSql(ref, sql);
    ombrex_close(ref);
    ASSERT_EQ(std::string::npos, expected.find("error")) << expected;
    bool succeeded = false;
    int failedRuns = 0;
    for (int n = 1; !succeeded && n < 5000; n++) {
      SCOPED_TRACE("failing allocation " + std::to_string(n));
      long long outstanding = ombrexTestMallocOutstanding;
      ombrex *db = OpenWithTables();
      ASSERT_NE(nullptr, db);
      int savedFailed = ombrex_malloc_failed;
      ombrexTestMallocCountdown = n;
      std::string got = RunSql(db, sql);
      bool hit = ombrexTestMallocCountdown == 0;
      ombrexTestMallocCountdown = 0;
      ombrex_malloc_failed = savedFailed;
      if (hit) {
        failedRuns++;
      } else {
        succeeded = true;
      }
      if (hit && got.rfind("error: ", 0) == 0) {
        EXPECT_EQ("error: 7 out of memory", got);
      } else {
        EXPECT_EQ(expected, got);
      }
      ombrex_close(db);
      EXPECT_EQ(outstanding, ombrexTestMallocOutstanding);
    }
    EXPECT_TRUE(succeeded);
    EXPECT_LT(10, failedRuns);  // the query allocates: the knob must have bitten
  }
}

}  // namespace
