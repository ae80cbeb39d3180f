// Every recursion that a statement controls is bounded: nested views and subqueries,
// chains of triggers, deep expressions, the parser's stack, long compounds, and any mix
// of them. Each case runs on a thread with a 512 KB stack, as applications run the
// engine on small threads: a statement either works or is refused with its limit's
// message; it never runs out of machine stack.
#include <gtest/gtest.h>

#include <string>

#include "small_stack.h"
#include "sql_runner.h"

using ombrex_test::MemoryDb;
using ombrex_test::OnSmallStack;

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

// "SELECT 0 <op> SELECT 1 <op> ... SELECT n-1".
std::string Compound(int n, const std::string &op) {
  std::string sql = "SELECT 0";
  for (int i = 1; i < n; i++) sql += " " + op + " SELECT " + std::to_string(i);
  return sql;
}

// "x+x+...+x" with n terms: a left-deep tree n levels deep.
std::string Chain(const std::string &term, int n) {
  std::string e = term;
  for (int i = 1; i < n; i++) e += "+" + term;
  return e;
}

const char kSelectDepth[] =
    "error: ERROR subqueries and views are nested too deeply (maximum depth 200)";
const char kTriggerDepth[] = "error: ERROR triggers are nested too deeply (maximum depth 200)";
const char kExprDepth[] = "error: ERROR expression tree is too large (maximum depth 500)";
const char kStack[] =
    "error: ERROR statement too deeply nested (more than 256 KB of machine stack)";

TEST_F(MemoryDb, NestedViewsAreReadOrRefused) {
  OnSmallStack([&] {
    ASSERT_EQ("", Run(ViewChain(250)));
    EXPECT_EQ("1", Run("SELECT * FROM v190"));
    EXPECT_EQ(kSelectDepth, Run("SELECT * FROM v249"));
    // Dropping a view makes every view work out its columns again, level by level.
    ASSERT_EQ("", Run("DROP VIEW v249"));
    EXPECT_EQ(kSelectDepth, Run("SELECT * FROM v248"));
    EXPECT_EQ("1", Run("SELECT * FROM v190"));
  });
}

TEST_F(MemoryDb, ChainsOfTriggersNestAtMostTwoHundredDeep) {
  // Trigger i, on table i - 1, inserts into table i: inserting into c0 nests them all.
  auto link = [](int i) {
    std::string n = std::to_string(i), prev = std::to_string(i - 1);
    return "CREATE TABLE c" + n + "(a); CREATE TRIGGER r" + n + " AFTER INSERT ON c" + prev +
           " BEGIN INSERT INTO c" + n + " VALUES(new.a + 1); END;";
  };
  OnSmallStack([&] {
    std::string sql = "BEGIN; CREATE TABLE c0(a);";
    for (int i = 1; i <= 200; i++) sql += link(i);
    ASSERT_EQ("", Run(sql + "COMMIT"));
    EXPECT_EQ("", Run("INSERT INTO c0 VALUES(0)"));
    EXPECT_EQ("200", Run("SELECT a FROM c200"));
    ASSERT_EQ("", Run(link(201)));
    EXPECT_EQ(kTriggerDepth, Run("INSERT INTO c0 VALUES(0)"));
    EXPECT_EQ("1", Run("SELECT count(*) FROM c0"));
  });
}

TEST_F(MemoryDb, DeepExpressionsAreComputedOrRefused) {
  OnSmallStack([&] {
    EXPECT_EQ("400", Run("SELECT " + Chain("1", 400)));
    std::string deepAnd = "SELECT 1";
    for (int i = 0; i < 5000; i++) deepAnd += " AND 1";
    EXPECT_EQ(kExprDepth, Run(deepAnd));
    ASSERT_EQ("", Run("CREATE TABLE t(a); INSERT INTO t VALUES(1)"));
    for (const std::string &sql : {
             "SELECT " + Chain("a", 100000) + " FROM t",
             "SELECT a FROM t WHERE " + Chain("a", 100000) + " > 0",
             "SELECT a FROM t ORDER BY " + Chain("a", 100000),
             "SELECT " + Chain("x", 100000) + " FROM (SELECT a AS x FROM t)",
             "UPDATE t SET a = " + Chain("a", 100000),
             "SELECT 1 IN (SELECT " + Chain("a", 100000) + " FROM t)",
             "SELECT x.a FROM t AS x JOIN t AS y ON " + Chain("x.a", 100000) + " > 0",
             "SELECT * FROM (SELECT x.a FROM t AS x LEFT JOIN t AS y ON " +
                 Chain("y.a", 100000) + " > 0)",
             // A compound's ORDER BY terms are matched to its columns before either
             // is resolved.
             "SELECT 1 UNION SELECT " + Chain("a", 100000) + " FROM t ORDER BY " +
                 Chain("a", 100000),
         }) {
      SCOPED_TRACE(sql.substr(0, 40));
      EXPECT_EQ(kExprDepth, Run(sql));
    }
    // Copies of such trees, kept by a view and a trigger, are made without recursing on
    // them; using them is refused like the statement itself.
    ASSERT_EQ("", Run("CREATE VIEW deep AS SELECT " + Chain("a", 100000) + " AS x FROM t"));
    EXPECT_EQ(kExprDepth, Run("SELECT x FROM deep"));
    ASSERT_EQ("", Run("CREATE TABLE log(v); CREATE TRIGGER r AFTER INSERT ON t BEGIN "
                      "INSERT INTO log VALUES(" + Chain("new.a", 100000) + "); END"));
    EXPECT_EQ(kExprDepth, Run("INSERT INTO t VALUES(2)"));
    // Nesting through parentheses is bounded by the parser's stack.
    std::string nested = "SELECT " + std::string(200, '(') + "1" + std::string(200, ')');
    EXPECT_EQ(0u, Run(nested).find("error: ERROR parser stack overflow"));
  });
}

TEST_F(MemoryDb, LongCompoundsAreCompiledInAnyLength) {
  OnSmallStack([&] {
    EXPECT_EQ("100000", Run("SELECT count(*) FROM (" + Compound(100000, "UNION ALL") + ")"));
    EXPECT_EQ("100000|99999", Run("SELECT count(*), max(x) FROM (" + Compound(100000, "UNION") +
                                  " AS x)"));
    EXPECT_EQ("0\n1\n2", Run(Compound(100000, "UNION") + " ORDER BY 1 LIMIT 3"));
    EXPECT_EQ("99999\n99998", Run(Compound(100000, "UNION ALL") + " ORDER BY 1 DESC LIMIT 2"));
    // Each INTERSECT keeps only what both sides hold; EXCEPT takes rows away again.
    std::string mixed = "SELECT 5 UNION SELECT 6";
    for (int i = 0; i < 20000; i++) mixed += " INTERSECT SELECT 5 UNION SELECT 6 EXCEPT SELECT 6";
    EXPECT_EQ("5", Run(mixed));
    EXPECT_EQ("error: ERROR SELECTs to the left and right of UNION do not have the same "
              "number of result columns",
              Run(Compound(50000, "UNION") + " UNION SELECT 1, 2"));
    // Stored as a view (a stored statement is one row, at most 1 MB), read back.
    ASSERT_EQ("", Run("CREATE VIEW many AS " + Compound(30000, "UNION ALL")));
    EXPECT_EQ("30000", Run("SELECT count(*) FROM many"));
  });
}

// Views that each wrap the one below in a deep expression: no single limit is near,
// but together they would exhaust the stack, which the compiler measures.
TEST_F(MemoryDb, AnyMixOfNestingIsBoundedByTheStackItUses) {
  OnSmallStack([&] {
    auto wrap = [](int i) {
      return "CREATE VIEW w" + std::to_string(i) + " AS SELECT (SELECT x FROM w" +
             std::to_string(i - 1) + ")+" + Chain("1", 450) + " AS x;";
    };
    std::string sql = "CREATE VIEW w0 AS SELECT 0 AS x;";
    for (int i = 1; i <= 150; i++) sql += wrap(i);
    ASSERT_EQ("", Run(sql));
    EXPECT_EQ("900", Run("SELECT x FROM w2"));
    EXPECT_EQ(kStack, Run("SELECT x FROM w150"));
    EXPECT_EQ("450", Run("SELECT x FROM w1"));
  });
}

}  // namespace
