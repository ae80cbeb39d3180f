// Random mixes of writing statements under every conflict action, inside and outside
// transactions, must keep every index in step with its table (after each script a scan
// through each index finds exactly the table's rows), and a transaction that ends by
// ROLLBACK, or by a constraint under ROLLBACK, leaves the rows it began with. The seed is GoogleTest's random
// seed, so a failure reproduces with --gtest_random_seed.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "api/main.h"
#include "sql_runner.h"

namespace {

const char *const kStatements[] = {
    "INSERT INTO t VALUES(NULL, %d, %d)",
    "INSERT OR REPLACE INTO t VALUES(%d, %d, NULL)",
    "INSERT OR IGNORE INTO t(b) VALUES(%d)",
    "INSERT INTO t SELECT NULL, b + %d, c FROM t",
    "INSERT INTO u VALUES(%d, %d, %d)",
    "INSERT OR FAIL INTO u SELECT x + 1, y + %d, z FROM u",
    "INSERT OR ROLLBACK INTO u VALUES(%d, %d, %d)",
    "UPDATE t SET b = b + %d",
    "UPDATE t SET b = %d WHERE a = %d",
    "UPDATE OR REPLACE t SET a = a + %d",
    "UPDATE OR IGNORE u SET y = %d",
    "UPDATE u SET x = %d WHERE z > %d",
    "UPDATE OR REPLACE u SET y = y - %d",
    "DELETE FROM t WHERE a > %d",
    "DELETE FROM u WHERE y = %d",
    "BEGIN",
    "BEGIN ON CONFLICT REPLACE",
    "BEGIN ON CONFLICT IGNORE",
    "COMMIT",
    "ROLLBACK",
};

std::string statement(std::mt19937 &rng) {
  const char *z = kStatements[rng() % (sizeof(kStatements) / sizeof(kStatements[0]))];
  std::string out;
  for (const char *p = z; *p; p++) {
    if (p[0] == '%' && p[1] == 'd') {
      out += std::to_string(rng() % 7);
      p++;
    } else {
      out += *p;
    }
  }
  return out;
}

TEST(IndexConsistency, RandomWritesKeepEveryIndexInStep) {
  std::mt19937 rng(::testing::UnitTest::GetInstance()->random_seed());
  for (int script = 0; script < 40; script++) {
    ombrex *db = ombrex_open(":memory:", 0, nullptr);
    ASSERT_NE(nullptr, db);
    ASSERT_EQ("", ombrex_test::Run(db,
                                  "CREATE TABLE t(a INTEGER PRIMARY KEY, b UNIQUE, c NOT NULL DEFAULT 5);"
                                  "CREATE INDEX tc ON t(c);"
                                  "CREATE TABLE u(x UNIQUE ON CONFLICT REPLACE, y UNIQUE, z);"
                                  "CREATE INDEX uz ON u(z)"));
    std::string log;
    std::string atBegin;  // the rows when the open transaction began
    auto rows = [db] {
      return ombrex_test::Run(db, "SELECT * FROM t ORDER BY a") + "#" +
             ombrex_test::Run(db, "SELECT * FROM u ORDER BY x");
    };
    for (int i = 0; i < 150; i++) {
      std::string sql = statement(rng);
      log += sql + ";\n";
      bool wasOpen = (db->flags & FLAG_IN_TRANSACTION) != 0;
      if (!wasOpen) atBegin = rows();
      ombrex_test::Run(db, sql);
      bool isOpen = (db->flags & FLAG_IN_TRANSACTION) != 0;
      // A transaction that ended other than by COMMIT leaves the rows it began with.
      if (wasOpen && !isOpen && sql != "COMMIT") {
        SCOPED_TRACE(log);
        ASSERT_EQ(atBegin, rows());
      }
    }
    SCOPED_TRACE(log);
    std::string counts = ombrex_test::Run(
        db,
        "SELECT (SELECT count(*) FROM t), (SELECT count(*) FROM t WHERE b >= 0),"
        " (SELECT count(*) FROM t WHERE c >= 0), (SELECT count(*) FROM u),"
        " (SELECT count(*) FROM u WHERE x >= 0), (SELECT count(*) FROM u WHERE y >= -1000),"
        " (SELECT count(*) FROM u WHERE z >= 0)");
    std::string t = ombrex_test::Run(db, "SELECT count(*) FROM t");
    std::string u = ombrex_test::Run(db, "SELECT count(*) FROM u");
    EXPECT_EQ(t + "|" + t + "|" + t + "|" + u + "|" + u + "|" + u + "|" + u, counts);
    ombrex_close(db);
  }
}

}  // namespace
