// Allocation failures while compound selects and flattened FROM subqueries are
// compiled and run: every run ends with the right rows or "out of memory", and
// nothing leaks (flattening moves FROM items and clauses between selects).
#include <gtest/gtest.h>

#include <string>

#include "query_sweep.h"

namespace {

const char kSetup[] =
    "CREATE TABLE t(a INTEGER PRIMARY KEY, b, c TEXT);"
    "INSERT INTO t VALUES(1, 10, 'x'); INSERT INTO t VALUES(2, 9, 'y');"
    "INSERT INTO t VALUES(3, NULL, 'x'); INSERT INTO t VALUES(4, 10, 'z');"
    "CREATE TABLE u(a, d); INSERT INTO u VALUES(1, 'u1'); INSERT INTO u VALUES(4, 'u4');"
    "CREATE VIEW v AS SELECT a, b * 2 AS e FROM t WHERE b IS NOT NULL;";

TEST(CompoundOutOfMemory, EveryAllocationOfEachQuery) {
  ombrex_test::SweepEachQuery(kSetup, {
      "SELECT a FROM t UNION SELECT b FROM t ORDER BY 1 DESC LIMIT 3",
      "SELECT a AS k, c FROM t INTERSECT SELECT a, c FROM t WHERE b > 9 ORDER BY k DESC",
      "SELECT a FROM t EXCEPT SELECT a FROM u UNION ALL SELECT 9 LIMIT 3 OFFSET 1",
      "SELECT d, e FROM u, (SELECT t.a AS a, c, e FROM t, v WHERE t.a = v.a) AS s "
      "WHERE s.a = u.a",
      "SELECT x, n FROM (SELECT c AS x, count(*) AS n FROM t GROUP BY c) WHERE n > 1",
      "SELECT * FROM (SELECT a, c FROM t LIMIT 3 OFFSET 1) LIMIT 1 OFFSET 1",
  });
}

}  // namespace
