// Compound selects (UNION, UNION ALL, INTERSECT, EXCEPT, chained) with their ORDER BY,
// LIMIT and OFFSET, messages, column names and destinations; and the flattening of
// FROM subqueries into the outer query, which must never change a query's rows.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "ombrex.h"
#include "sql_runner.h"

namespace {

using ombrex_test::MemoryDb;

struct Case {
  const char *sql;
  const char *want;
};

class CompoundTest : public MemoryDb {
 protected:
  void SetUp() override {
    MemoryDb::SetUp();
    // t1 holds a duplicate row; t2 shares 2 and 3 with t1, and 3 with another text.
    ASSERT_EQ("", Run("CREATE TABLE t1(a INTEGER, b TEXT);"
                      "INSERT INTO t1 VALUES(1, 'x'); INSERT INTO t1 VALUES(2, 'y');"
                      "INSERT INTO t1 VALUES(3, 'z'); INSERT INTO t1 VALUES(2, 'y');"
                      "CREATE TABLE t2(c, d);"
                      "INSERT INTO t2 VALUES(2, 'y'); INSERT INTO t2 VALUES(10, 'q');"
                      "INSERT INTO t2 VALUES(3, 'w');"));
  }

  void Check(const std::vector<Case> &cases) {
    for (const Case &c : cases) EXPECT_EQ(c.want, Run(c.sql)) << c.sql;
  }

  // Column names of the statement's result, joined with "|".
  std::string Names(const std::string &sql) {
    std::string out;
    char *err = nullptr;
    int rc = ombrex_exec(
        db_, sql.c_str(),
        [](void *arg, int n, char **, char **names) {
          std::string *s = static_cast<std::string *>(arg);
          if (s->empty()) {
            for (int i = 0; i < n; i++) *s += std::string(i ? "|" : "") + names[i];
          }
          return 0;
        },
        &out, &err);
    ombrex_freemem(err);
    return rc == OMBREX_OK ? out : "error";
  }
};

TEST_F(CompoundTest, EachOperatorAndChains) {
  Check({
      // UNION removes duplicates (within a part too) and delivers in key order.
      {"SELECT a, b FROM t1 UNION SELECT c, d FROM t2", "1|x\n2|y\n3|w\n3|z\n10|q"},
      {"SELECT a FROM t1 UNION ALL SELECT c FROM t2", "1\n2\n3\n2\n2\n10\n3"},
      {"SELECT a FROM t1 INTERSECT SELECT c FROM t2", "2\n3"},
      {"SELECT a, b FROM t1 INTERSECT SELECT c, d FROM t2", "2|y"},
      {"SELECT a FROM t1 EXCEPT SELECT c FROM t2", "1"},
      {"SELECT c FROM t2 EXCEPT SELECT a FROM t1", "10"},
      {"SELECT a FROM t1 WHERE a > 5 UNION SELECT 4", "4"},
      {"SELECT a FROM t1 WHERE a > 5 INTERSECT SELECT a FROM t1", ""},
      // Chains group from the left.
      {"SELECT 1 UNION SELECT 2 INTERSECT SELECT 2", "2"},
      {"SELECT 1 UNION ALL SELECT 1 EXCEPT SELECT 1", ""},
      {"SELECT a FROM t1 EXCEPT SELECT 1 UNION SELECT 1", "1\n2\n3"},
      {"SELECT a FROM t1 UNION ALL SELECT c FROM t2 UNION SELECT 0", "0\n1\n2\n3\n10"},
      {"SELECT a FROM t1 INTERSECT SELECT c FROM t2 UNION ALL SELECT 7", "2\n3\n7"},
      {"SELECT a FROM t1 UNION SELECT c FROM t2 EXCEPT SELECT 10 INTERSECT SELECT 3", "3"},
      // DISTINCT of one part applies to that part only.
      {"SELECT DISTINCT a FROM t1 UNION ALL SELECT 1", "1\n2\n3\n1"},
  });
}

TEST_F(CompoundTest, OrderByLimitAndOffset) {
  Check({
      {"SELECT a FROM t1 UNION ALL SELECT c FROM t2 ORDER BY 1 DESC", "10\n3\n3\n2\n2\n2\n1"},
      {"SELECT a AS x FROM t1 UNION SELECT c FROM t2 ORDER BY x DESC", "10\n3\n2\n1"},
      {"SELECT a FROM t1 UNION SELECT c AS k FROM t2 ORDER BY k", "1\n2\n3\n10"},
      {"SELECT a AS 'q' FROM t1 UNION SELECT 4 ORDER BY 'q' DESC", "4\n3\n2\n1"},
      // A term equal to a result expression names that column, in any part.
      {"SELECT a + 1 FROM t1 UNION SELECT c + 1 FROM t2 ORDER BY c + 1 DESC", "11\n4\n3\n2"},
      {"SELECT b, a FROM t1 UNION SELECT d, c FROM t2 ORDER BY a, b DESC",
       "x|1\ny|2\nz|3\nw|3\nq|10"},
      {"SELECT a, b FROM t1 INTERSECT SELECT c, d FROM t2 ORDER BY 2 DESC", "2|y"},
      {"SELECT a FROM t1 EXCEPT SELECT 3 ORDER BY a DESC", "2\n1"},
      // UNION ALL without ORDER BY counts LIMIT and OFFSET across both parts.
      {"SELECT a FROM t1 UNION ALL SELECT c FROM t2 LIMIT 3", "1\n2\n3"},
      {"SELECT a FROM t1 UNION ALL SELECT c FROM t2 LIMIT 3 OFFSET 3", "2\n2\n10"},
      {"SELECT a FROM t1 UNION ALL SELECT c FROM t2 LIMIT 100 OFFSET 6", "3"},
      {"SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3 LIMIT 1 OFFSET 1", "2"},
      {"SELECT 1 UNION ALL SELECT 2 LIMIT 0", ""},
      {"SELECT a FROM t1 UNION SELECT c FROM t2 ORDER BY 1 DESC LIMIT 2 OFFSET 1", "3\n2"},
      {"SELECT a FROM t1 UNION SELECT c FROM t2 LIMIT 2", "1\n2"},
      {"SELECT a FROM t1 INTERSECT SELECT c FROM t2 LIMIT 1 OFFSET 1", "3"},
  });
}

TEST_F(CompoundTest, SortTypeComesFromTheParts) {
  ASSERT_EQ("", Run("CREATE TABLE s(x TEXT); INSERT INTO s VALUES('10');"
                    "INSERT INTO s VALUES('9');"));
  Check({
      {"SELECT x FROM s UNION SELECT '100' ORDER BY 1", "10\n100\n9"},
      {"SELECT x + 0 FROM s UNION SELECT 100 ORDER BY 1", "9\n10\n100"},
      // Any numeric part makes the term numeric, whichever side it is on.
      {"SELECT x FROM s UNION ALL SELECT 100 ORDER BY 1", "9\n10\n100"},
      {"SELECT 100 UNION ALL SELECT x FROM s ORDER BY 1", "9\n10\n100"},
  });
}

TEST_F(CompoundTest, Errors) {
  Check({
      {"SELECT 1 UNION SELECT 1, 2",
       "error: ERROR SELECTs to the left and right of UNION do not have the same number of "
       "result columns"},
      {"SELECT a, b FROM t1 UNION ALL SELECT c FROM t2",
       "error: ERROR SELECTs to the left and right of UNION ALL do not have the same number "
       "of result columns"},
      {"SELECT * FROM t1 INTERSECT SELECT c FROM t2",
       "error: ERROR SELECTs to the left and right of INTERSECT do not have the same number "
       "of result columns"},
      {"SELECT 1 UNION SELECT 2 EXCEPT SELECT 3, 4",
       "error: ERROR SELECTs to the left and right of EXCEPT do not have the same number of "
       "result columns"},
      {"SELECT a FROM t1 ORDER BY a UNION SELECT c FROM t2",
       "error: ERROR ORDER BY clause should come after UNION not before"},
      {"SELECT a FROM t1 LIMIT 1 UNION ALL SELECT c FROM t2",
       "error: ERROR LIMIT clause should come after UNION ALL not before"},
      {"SELECT 1 UNION SELECT 2 LIMIT 1 EXCEPT SELECT 3",
       "error: ERROR LIMIT clause should come after EXCEPT not before"},
      {"SELECT a, b FROM t1 UNION SELECT c, d FROM t2 ORDER BY 3",
       "error: ERROR ORDER BY position 3 should be between 1 and 2"},
      {"SELECT a FROM t1 INTERSECT SELECT c FROM t2 ORDER BY 0",
       "error: ERROR ORDER BY position 0 should be between 1 and 1"},
      {"SELECT a FROM t1 UNION SELECT c FROM t2 ORDER BY 1, b",
       "error: ERROR ORDER BY term number 2 does not match any result column"},
      {"SELECT a FROM t1 UNION ALL SELECT c FROM t2 ORDER BY a + 1",
       "error: ERROR ORDER BY term number 1 does not match any result column"},
      {"SELECT a FROM t1 UNION SELECT nosuch FROM t2", "error: ERROR no such column: nosuch"},
      {"SELECT a FROM nosuch UNION SELECT c FROM t2", "error: ERROR no such table: nosuch"},
      // Destinations that take one column refuse a wider compound.
      {"SELECT (SELECT 1, 2 UNION SELECT 3, 4)",
       "error: ERROR only a single result allowed for a SELECT that is part of an "
       "expression"},
      {"SELECT 1 IN (SELECT a, b FROM t1 INTERSECT SELECT c, d FROM t2)",
       "error: ERROR only a single result allowed for a SELECT that is part of an "
       "expression"},
  });
}

TEST_F(CompoundTest, ColumnNames) {
  // UNION ALL without ORDER BY delivers the leftmost part directly and is named by it;
  // every other compound is named by the rightmost part's expression texts.
  EXPECT_EQ("a|b", Names("SELECT a, b FROM t1 UNION ALL SELECT c, d FROM t2"));
  EXPECT_EQ("c|d", Names("SELECT a, b FROM t1 UNION SELECT c, d FROM t2"));
  EXPECT_EQ("c", Names("SELECT a FROM t1 UNION ALL SELECT c FROM t2 ORDER BY 1"));
  EXPECT_EQ("k|d", Names("SELECT a, b FROM t1 INTERSECT SELECT c AS k, d FROM t2"));
  EXPECT_EQ("t2.c + 1", Names("SELECT a FROM t1 EXCEPT SELECT t2.c + 1 FROM t2"));
}

TEST_F(CompoundTest, Destinations) {
  Check({
      {"SELECT 10 IN (SELECT a FROM t1 UNION SELECT c FROM t2), "
       "5 IN (SELECT a FROM t1 UNION ALL SELECT c FROM t2)",
       "1|0"},
      {"SELECT (SELECT a FROM t1 UNION SELECT c FROM t2 ORDER BY 1 DESC)", "10"},
      {"SELECT c * 2 FROM (SELECT a FROM t1 EXCEPT SELECT 3 UNION SELECT c FROM t2) "
       "WHERE c < 10",
       "2\n4\n6"},
      {"CREATE TABLE k AS SELECT a FROM t1 INTERSECT SELECT c FROM t2 ORDER BY 1 DESC;"
       "SELECT * FROM k",
       "3\n2"},
      {"INSERT INTO k SELECT 7 UNION ALL SELECT 8 ORDER BY 1 DESC; SELECT * FROM k",
       "3\n2\n8\n7"},
      {"INSERT INTO k SELECT c FROM t2 EXCEPT SELECT a FROM t1; SELECT count(*) FROM k", "5"},
      {"CREATE VIEW v AS SELECT a FROM t1 UNION SELECT c FROM t2;"
       "SELECT * FROM v",
       "1\n2\n3\n10"},
  });
}

// Whether the query's program runs a FROM subquery into a temporary table (OpenTemp
// with p2 = 0), that is, the subquery was not flattened.
std::string SubqueryMode(const std::string &listing) {
  static const std::regex kTempTable("(^|\n)[0-9]+\\|OpenTemp\\|[0-9]+\\|0\\|");
  return std::regex_search(listing, kTempTable) ? "temp table" : "flattened";
}

class FlattenTest : public CompoundTest {
 protected:
  void SetUp() override {
    CompoundTest::SetUp();
    ASSERT_EQ("", Run("CREATE TABLE t(a INTEGER, b); CREATE INDEX ta ON t(a);"
                      "INSERT INTO t VALUES(1, 'p'); INSERT INTO t VALUES(7, 'q');"
                      "INSERT INTO t VALUES(6, 'r'); INSERT INTO t VALUES(12, 's');"
                      "INSERT INTO t VALUES(8, 't'); INSERT INTO t VALUES(3, 'u');"
                      "INSERT INTO t VALUES(9, 'v');"
                      "CREATE TABLE g(x, y); INSERT INTO g VALUES(1, 1);"
                      "INSERT INTO g VALUES(1, 2); INSERT INTO g VALUES(2, 3);"));
  }
};

TEST_F(FlattenTest, RowsNeverChangeAndFlatteningHappensOnlyWhereAllowed) {
  struct FlatCase {
    const char *sql;
    const char *want;
    const char *mode;
  };
  const std::vector<FlatCase> cases = {
      // Both conditions land in one WHERE on t.
      {"SELECT * FROM (SELECT a FROM t WHERE a > 5) WHERE a < 10 ORDER BY a", "6\n7\n8\n9",
       "flattened"},
      {"SELECT s.b FROM (SELECT a, b FROM t) AS s WHERE s.a = 12", "s", "flattened"},
      {"SELECT count(*) FROM (SELECT a FROM t)", "7", "flattened"},
      {"SELECT max(x) FROM (SELECT a AS x FROM t)", "12", "flattened"},
      {"SELECT max(c) FROM (SELECT count(*) AS c FROM g GROUP BY x)", "2", "temp table"},
      // The subquery's groups become the outer query's, its WHERE a HAVING.
      {"SELECT x, c FROM (SELECT x, count(*) AS c FROM g GROUP BY x) WHERE c > 1", "1|2",
       "flattened"},
      // A GROUP BY without aggregates still groups: the outer count counts groups.
      {"SELECT count(*) FROM (SELECT x FROM g GROUP BY x)", "2", "temp table"},
      {"SELECT x FROM (SELECT x, y FROM g) GROUP BY x ORDER BY x", "1\n2", "flattened"},
      {"SELECT c FROM (SELECT count(*) AS c FROM g GROUP BY x) GROUP BY c ORDER BY c",
       "1\n2", "temp table"},
      // LIMIT and OFFSET of both levels combine.
      {"SELECT * FROM (SELECT a FROM t LIMIT 2) LIMIT 1 OFFSET 5", "", "flattened"},
      {"SELECT * FROM (SELECT a FROM t LIMIT 10 OFFSET 2) LIMIT 3 OFFSET 1", "12\n8\n3",
       "flattened"},
      {"SELECT * FROM (SELECT a FROM t LIMIT 2 OFFSET 3) LIMIT 5 OFFSET 1", "8",
       "flattened"},
      {"SELECT * FROM (SELECT a FROM t LIMIT 3 OFFSET 1) LIMIT -1 OFFSET 1", "6\n12",
       "flattened"},
      // The subquery's rows are cut before the outer WHERE, ORDER BY or DISTINCT.
      {"SELECT a FROM (SELECT a FROM t LIMIT 3) WHERE a > 1", "7\n6", "temp table"},
      {"SELECT a FROM (SELECT a FROM t LIMIT 3) ORDER BY a DESC", "7\n6\n1", "temp table"},
      {"SELECT DISTINCT x FROM (SELECT x FROM g LIMIT 2)", "1", "temp table"},
      {"SELECT b FROM (SELECT a, b FROM t ORDER BY b DESC) LIMIT 2", "v\nu", "flattened"},
      {"SELECT count(*) FROM (SELECT a FROM t LIMIT 2)", "2", "temp table"},
      // DISTINCT carries over only when the outer row is the subquery's whole row.
      {"SELECT y, x FROM (SELECT DISTINCT x, y FROM g)", "1|1\n2|1\n3|2", "flattened"},
      {"SELECT x FROM (SELECT DISTINCT x, y FROM g)", "1\n1\n2", "temp table"},
      {"SELECT * FROM (SELECT DISTINCT x FROM g) LIMIT 1", "1", "flattened"},
      {"SELECT * FROM (SELECT DISTINCT x FROM g), t WHERE a = x", "1|1|p", "temp table"},
      // Joins: the subquery's two FROM items take its place between the others.
      {"SELECT * FROM g, (SELECT a, c FROM t, t2 WHERE a = c), g AS h "
       "WHERE g.y = 3 AND h.y = 1",
       "2|3|3|3|1|1", "flattened"},
      {"SELECT x, s FROM g LEFT JOIN (SELECT a, a AS s FROM t) ON x = a",
       "1|1\n1|1\n2|NULL", "flattened"},
      // The NULL row of an outer join reaches only plain columns once merged.
      {"SELECT x, s FROM g LEFT JOIN (SELECT a, a + 1 AS s FROM t) ON x = a",
       "1|2\n1|2\n2|NULL", "temp table"},
      {"SELECT * FROM g LEFT JOIN (SELECT a FROM t WHERE a > 5) AS s ON g.x = s.a",
       "1|1|NULL\n1|2|NULL\n2|3|NULL", "temp table"},
      {"SELECT x, c FROM g LEFT JOIN (SELECT a, c FROM t, t2 WHERE a = c) ON x + 1 = a",
       "1|NULL\n1|NULL\n2|3", "temp table"},
      {"SELECT x, d FROM (SELECT c, d FROM t2 WHERE c < 5) AS s, g WHERE x + 1 = c",
       "1|y\n1|y\n2|w", "flattened"},
      // A subquery in its turn flattened, and a view.
      {"SELECT * FROM (SELECT * FROM (SELECT a, b FROM t WHERE a > 1) WHERE a < 7) ORDER BY a",
       "3|u\n6|r",
       "flattened"},
      {"CREATE VIEW v AS SELECT a, b FROM t WHERE a > 7; "
       "SELECT v.b FROM v WHERE v.a < 12 ORDER BY 1 DESC",
       "v\nt", "flattened"},
      // No FROM list, or a compound: run into a temporary table.
      {"SELECT * FROM (SELECT 1 AS k) WHERE k = 1", "1", "temp table"},
      {"SELECT * FROM (SELECT a FROM t1 INTERSECT SELECT a FROM t) ORDER BY 1", "1\n3",
       "temp table"},
  };
  for (const FlatCase &c : cases) {
    EXPECT_EQ(c.want, Run(c.sql)) << c.sql;
    std::string sql = c.sql;
    size_t lastStatement = sql.rfind("; ");
    std::string query = lastStatement == std::string::npos ? sql : sql.substr(lastStatement + 2);
    EXPECT_EQ(c.mode, SubqueryMode(Run("EXPLAIN " + query))) << c.sql;
  }
}

TEST_F(FlattenTest, FlattenedQueryUsesTheIndexForBothConditions) {
  std::string listing = Run("EXPLAIN SELECT * FROM (SELECT a FROM t WHERE a > 5) WHERE a < 10");
  EXPECT_NE(std::string::npos, listing.find("|OpenRead|")) << listing;
  EXPECT_NE(std::string::npos, listing.find("|ta\n")) << listing;   // the index is opened
  EXPECT_NE(std::string::npos, listing.find("|IdxGE|")) << listing;  // upper bound walk
  EXPECT_EQ(std::string::npos, listing.find("|Rewind|")) << listing;  // no full scan
}

}  // namespace
