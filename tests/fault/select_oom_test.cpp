// Allocation failures while SELECTs with joins, groups, sorting and subqueries are
// compiled and run: every run ends with the right rows or "out of memory", and
// nothing leaks.
#include <gtest/gtest.h>

#include <string>

#include "query_sweep.h"

namespace {

const char kSetup[] =
    "CREATE TABLE t(a INTEGER PRIMARY KEY, b, c TEXT);"
    "INSERT INTO t VALUES(1, 10, 'x'); INSERT INTO t VALUES(2, 9, 'Y');"
    "INSERT INTO t VALUES(3, NULL, 'x'); INSERT INTO t VALUES(4, 10, 'z');"
    "CREATE TABLE u(a, d); INSERT INTO u VALUES(1, 'u1'); INSERT INTO u VALUES(4, 'u4');"
    "CREATE VIEW v AS SELECT a, b * 2 AS d FROM t WHERE b IS NOT NULL;";

TEST(SelectOutOfMemory, EveryAllocationOfEachQuery) {
  ombrex_test::SweepEachQuery(kSetup, {
      "SELECT t.a, d FROM t JOIN u ON t.a = u.a ORDER BY t.b DESC",
      "SELECT b, count(*), max(c) FROM t GROUP BY b HAVING count(*) > 0 ORDER BY 1",
      "SELECT DISTINCT c FROM (SELECT c FROM t WHERE a IN (1, 3)) LIMIT 2",
      "SELECT a, (SELECT max(a) FROM u) FROM t WHERE b IN (SELECT b FROM t)",
      "SELECT * FROM v NATURAL JOIN u",
      "SELECT x.* FROM t AS x, u WHERE x.a = u.a AND x.c || u.d LIKE 'x%'",
  });
}

}  // namespace
