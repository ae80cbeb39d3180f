// Views built on views, many levels deep: the compiler either reads them or refuses the
// statement with an error; it never runs out of machine stack.
#include <gtest/gtest.h>

#include <string>

#include "sql_runner.h"

using ombrex_test::MemoryDb;

namespace {

// Creates v0 .. v<n-1>, each grouping the one below (so none is merged into the next).
std::string ViewChain(int n) {
  std::string sql = "CREATE TABLE t(a); INSERT INTO t VALUES(1);"
                    "CREATE VIEW v0 AS SELECT a FROM t GROUP BY a;";
  for (int i = 1; i < n; i++) {
    sql += "CREATE VIEW v" + std::to_string(i) + " AS SELECT a FROM v" + std::to_string(i - 1) +
           " GROUP BY a;";
  }
  return sql;
}

TEST_F(MemoryDb, DeeplyNestedViewsAreReadOrRefused) {
  ASSERT_EQ("", Run(ViewChain(1200)));
  EXPECT_EQ("1", Run("SELECT * FROM v900"));
  EXPECT_EQ("error: ERROR subqueries and views are nested too deeply (maximum depth 1000)",
            Run("SELECT * FROM v1199"));
  // Dropping a view makes every view work out its columns again, level by level.
  ASSERT_EQ("", Run("DROP VIEW v1199"));
  EXPECT_EQ("error: ERROR subqueries and views are nested too deeply (maximum depth 1000)",
            Run("SELECT * FROM v1198"));
  EXPECT_EQ("1", Run("SELECT * FROM v900"));
}

TEST_F(MemoryDb, ALongCompoundIsOneLevel) {
  std::string sql = "SELECT count(*) FROM (SELECT 0";
  for (int i = 1; i < 3000; i++) sql += " UNION ALL SELECT " + std::to_string(i);
  EXPECT_EQ("3000", Run(sql + ")"));
}

}  // namespace
