// SELECT and expressions end to end through the library: name resolution, literals,
// operators, CASE, IN, subqueries, aggregates, GROUP BY/HAVING, ORDER BY, LIMIT,
// DISTINCT, joins, views, column names, and the compile-time error messages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine_test.h"
#include "temp_dir.h"
#include "ombrex.h"

namespace {

// Filled by CollectRow across all rows of one ombrex_exec call. A query without rows leaves both
// members empty.
struct Rows {
  std::string text;
  std::vector<std::string> names;  // column names of the last row's statement
};

// Called once per row. The newline goes in front of a row, once there is text before it, so the
// result never ends with one. Names are rebuilt each time and end up as those of the last row.
// Returning 0 lets the query go on.
int CollectRow(void *arg, int n, char **values, char **names) {
  Rows *rows = static_cast<Rows *>(arg);
  if (!rows->text.empty()) rows->text += "\n";
  rows->names.clear();
  for (int i = 0; i < n; i++) {
    if (i) rows->text += "|";
    rows->text += values[i] ? values[i] : "NULL";
    rows->names.push_back(names[i] ? names[i] : "NULL");
  }
  return 0;
}

// Each test gets its own fresh in-memory database, so tables made in one test never reach another.
// Q keeps the column names of its latest call in the member, where Names picks them up.
struct SelectTest : ombrex_test::EngineTest {
  ombrex *db = nullptr;
  std::vector<std::string> names;

  void SetUp() override {
    char *err = nullptr;
    db = ombrex_open(":memory:", 0, &err);
    ombrex_freemem(err);
    ASSERT_NE(nullptr, db);
  }
  // Closes whatever db points to at the end, which may be a connection that the test body put in
  // place of the first.
  void TearDown() override { ombrex_close(db); }

  // Runs the SQL text: its rows as "a|b" lines, or "error: <code> <message>".
  std::string Q(const std::string &sql) {
    Rows rows;
    char *err = nullptr;
    int rc = ombrex_exec(db, sql.c_str(), CollectRow, &rows, &err);
    names = rows.names;
    std::string out = rows.text;
    // An error replaces the rows collected before it, so a failing statement yields only its code
    // and message, as in "error: 1 no such column: nosuch". The message is copied into the result
    // before it is freed.
    if (rc != OMBREX_OK) {
      out = "error: " + std::to_string(rc) + " " + (err ? err : "");
    }
    ombrex_freemem(err);
    return out;
  }
  // Column names of the first row of a query, joined with "|".
  std::string Names(const std::string &sql) {
    // Names arrive only through the row callback, so the query must return at least one row;
    // otherwise the result is an empty string.
    Q(sql);
    std::string out;
    for (size_t i = 0; i < names.size(); i++) out += (i ? "|" : "") + names[i];
    return out;
  }
  // The SQL must produce neither rows nor an error, since both make the result non-empty. A failed
  // ASSERT returns from this helper only and not from the test that called it.
  void Exec(const std::string &sql) { ASSERT_EQ("", Q(sql)) << sql; }
};

struct Case {
  const char *sql;
  const char *expected;
};

// The cases run in order on one connection and share its state. EXPECT rather than ASSERT lets the
// remaining cases run after a mismatch, and the trace names the SQL that failed.
void RunCases(SelectTest &t, const std::vector<Case> &cases) {
  for (const Case &c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(c.expected, t.Q(c.sql));
  }
}

// Without FROM there is exactly one row, unless WHERE is false or NULL. An empty result is
// therefore different from NULL: "SELECT 1 WHERE 0" gives no row, while the same query as a scalar
// subquery gives one row holding NULL. LIKE ignores case here and GLOB does not.
TEST_F(SelectTest, ExpressionsWithoutFrom) {
  RunCases(*this, {
      {"SELECT 1, 'a', 2+3", "1|a|5"},
      {"SELECT 1 << 3, 16 >> 2, 6 & 3, 6 | 3, ~0", "8|4|2|7|-1"},
      {"SELECT 7 % 3, 'ab' || 'cd'", "1|abcd"},
      // Ten digits are handled as a 32-bit integer only up to 2147483647.
      {"SELECT 2147483647, -2147483647, 2147483648, -2147483648",
       "2147483647|-2147483647|2147483648|-2147483648"},
      {"SELECT -5, - 5, -1.5, +3, -(2)", "-5|-5|-1.5|3|-2"},
      {"SELECT 1 = 1, 1 < 2, 2 <= 1, 'a' <> 'b', NULL = 1", "1|1|0|1|NULL"},
      {"SELECT NULL IS NULL, 1 ISNULL, 1 NOTNULL, NULL NOT NULL", "1|0|1|0"},
      {"SELECT 2 BETWEEN 1 AND 3, 5 BETWEEN 1 AND 3, 2 NOT BETWEEN 1 AND 3", "1|0|0"},
      {"SELECT 3 IN (1, 2), 2 IN (1, 2), NULL IN (1), 1 NOT IN (2, 3)", "0|1|NULL|1"},
      {"SELECT 'x' IN ('x', 'y'), 2.5 IN (2.5), -3 IN (-3, 4)", "1|1|1"},
      {"SELECT CASE 2 WHEN 1 THEN 'one' WHEN 2 THEN 'two' ELSE 'other' END", "two"},
      {"SELECT CASE 9 WHEN 1 THEN 'one' END, CASE WHEN 0 THEN 1 ELSE 2 END", "NULL|2"},
      // A NULL WHEN never matches, not even a NULL base.
      {"SELECT CASE NULL WHEN NULL THEN 1 ELSE 2 END, CASE 1 WHEN NULL THEN 1 ELSE 2 END",
       "2|2"},
      {"SELECT 'abc' LIKE 'A%', 'abc' GLOB 'A*', 'abc' NOT LIKE 'x%'", "1|0|1"},
      {"SELECT \"abc\"", "abc"},
      {"SELECT (SELECT 5), (SELECT 1 WHERE 0)", "5|NULL"},
      {"SELECT 1 WHERE 0", ""},
      {"SELECT 1 WHERE NULL", ""},
      {"SELECT count(*)", "1"},
      {"SELECT max(1, 5, 3), min('b', 'a'), abs(-4), length('abc')", "5|a|4|3"},
  });
}

// Each message is compared in full along with its code, so rewording one in the library breaks its
// case. For IN (1, nosuch) the complaint is that the list is not constant, not that the column is
// missing.
TEST_F(SelectTest, ExpressionErrors) {
  RunCases(*this, {
      {"SELECT nosuch", "error: 1 no such column: nosuch"},
      {"SELECT foo(1)", "error: 1 no such function: foo"},
      {"SELECT abs(1, 2)", "error: 1 wrong number of arguments to function abs()"},
      {"SELECT min()", "error: 1 wrong number of arguments to function min()"},
      {"SELECT RAISE(IGNORE)", "error: 1 RAISE() may only be used within a trigger-program"},
      {"SELECT RAISE(ABORT, 'x')",
       "error: 1 RAISE() may only be used within a trigger-program"},
      {"SELECT 1 IN (1, nosuch)", "error: 1 right-hand side of IN operator must be constant"},
      {"SELECT (SELECT 1, 2)",
       "error: 1 only a single result allowed for a SELECT that is part of an expression"},
      {"SELECT 1 IN (SELECT 1, 2)",
       "error: 1 only a single result allowed for a SELECT that is part of an expression"},
      {"SELECT *", "error: 1 no tables specified"},
  });
}

struct TableTest : SelectTest {
  // The base SetUp opens the database and has to run first. Its ASSERT only leaves that function,
  // so HasFatalFailure is checked here to avoid running SQL on a connection that did not open.
  void SetUp() override {
    SelectTest::SetUp();
    if (HasFatalFailure()) return;
    // The rows are picked to tell rules apart: b holds a duplicate (10), a NULL, and 9 against 10,
    // which sort differently as text and as numbers. Column c holds a duplicate 'x' and an
    // uppercase 'Y', which sorts before the lowercase letters.
    Exec("CREATE TABLE t(a INTEGER PRIMARY KEY, b, c TEXT);"
         "INSERT INTO t VALUES(1, 10, 'x');"
         "INSERT INTO t VALUES(2, 9, 'Y');"
         "INSERT INTO t VALUES(3, NULL, 'x');"
         "INSERT INTO t VALUES(4, 10, 'z');");
  }
};

// Returning 0 lets the statement continue. The handler does no work of its own; being installed is
// what matters.
int KeepGoing(void *) { return 0; }

// A WHERE term that compares a column with an integer constant is done in one step
// when the stored text reads as an integer; a progress handler makes every operation
// run on its own, which must give the same rows. Texts that only look numeric, NULL,
// the 32-bit edges, a row on overflow pages (file database) and both orders of a range
// test over the same field.
TEST_F(SelectTest, ColumnAgainstAnIntegerAgreesWithOneOperationAtATime) {
  ombrex_test::TempDir dir;
  // The in-memory database from SetUp is closed before db is overwritten, or its handle would be
  // lost. From here on Q, Exec and TearDown all work on the file database.
  ombrex_close(db);
  db = ombrex_open(dir.File("t.db").c_str(), 0, nullptr);
  ASSERT_NE(nullptr, db);
  Exec("CREATE TABLE t(a, b)");
  // A value's position in this list becomes column a of its row, so the expected results name
  // positions: 0 is "5", 2 is "5.0" and 10 is "+5". Inserting a value in the middle shifts them
  // and changes what "a <> 2" leaves out.
  std::vector<std::string> values = {"5",   "05",  "5.0", "-7",         "2147483647",
                                     "2147483648", "-2147483648", "abc", "",  " 5",
                                     "+5",  "1e1", "0",   std::string(300, '9')};
  // All inserts are gathered into one text and run as a single transaction. The values are quoted
  // and b has no declared type, so "05" and "+5" keep their spelling.
  std::string fill = "BEGIN;";
  for (size_t i = 0; i < values.size(); i++) {
    fill += "INSERT INTO t VALUES(" + std::to_string(i) + ", '" + values[i] + "');";
  }
  Exec(fill + "INSERT INTO t VALUES(99, NULL); COMMIT");
  std::vector<std::string> queries;
  // Six operators times five constants give 30 queries, and the three added below make 33. The
  // order matters, because the first one, "b = 5", is checked on its own through fused[0].
  for (const char *op : {"=", "<>", "<", "<=", ">", ">="}) {
    for (const char *k : {"5", "-7", "0", "2147483647", "-2147483648"}) {
      queries.push_back(std::string("SELECT a FROM t WHERE b ") + op + " " + k);
    }
  }
  queries.push_back("SELECT a FROM t WHERE b >= 0 AND b < 6");
  queries.push_back("SELECT a FROM t WHERE b < 6 AND b >= 0 AND a <> 2");
  queries.push_back("SELECT count(*), sum(b) FROM t WHERE b > -8 AND b <= 5");
  std::vector<std::string> fused;
  // Every query has to run here, before the handler is installed, because the handler stays on the
  // connection and affects each later statement.
  for (const std::string &q : queries) fused.push_back(Q(q));
  // A fixed answer guards against both runs agreeing on a wrong one. "5", "05", "5.0" and "+5"
  // equal 5, while " 5" with its leading space at position 9 does not.
  EXPECT_EQ("0\n1\n2\n10", fused[0]);  // b = 5
  ombrex_progress_handler(db, 1, KeepGoing, nullptr);
  for (size_t i = 0; i < queries.size(); i++) {
    SCOPED_TRACE(queries[i]);
    EXPECT_EQ(Q(queries[i]), fused[i]);
  }
}

// An alias stands for its whole expression: with x as a + 1, "x > 4" keeps only a = 4 and prints
// 5. When t is joined with itself, a plain column found on both sides is ambiguous, but an
// unqualified rowid is reported as not found.
TEST_F(TableTest, NameResolution) {
  Exec("CREATE TABLE abc(abc)");
  RunCases(*this, {
      // A double-quoted word is a column when there is one, else a string.
      {"SELECT \"b\", \"zz\" FROM t WHERE a = 1", "10|zz"},
      {"SELECT \"abc\" FROM abc", ""},
      // AS names of the result list are visible in WHERE and ORDER BY.
      {"SELECT a + 1 AS x FROM t WHERE x > 4", "5"},
      {"SELECT a AS k FROM t ORDER BY k DESC LIMIT 1", "4"},
      // The rowid names and the INTEGER PRIMARY KEY column all read the row key.
      {"SELECT rowid, oid, _rowid_, t.ROWID, a FROM t WHERE a = 2", "2|2|2|2|2"},
      {"SELECT main.t.b FROM t WHERE a = 4", "10"},
      {"SELECT t.nosuch FROM t", "error: 1 no such column: t.nosuch"},
      {"SELECT u.a FROM t", "error: 1 no such column: u.a"},
      {"SELECT a FROM t, t AS u", "error: 1 ambiguous column name: a"},
      {"SELECT rowid FROM t, t AS u", "error: 1 no such column: rowid"},
      {"SELECT u.a FROM t AS u WHERE u.a = 3", "3"},
  });
}

// Row 3 has a NULL b, so it appears neither for "b = 10" nor for "NOT b = 10"; only IS NULL finds
// it. An alias does not hide an aggregate: "n > 1" with n as count(*) fails just like count(*)
// written directly in WHERE.
TEST_F(TableTest, WhereClauseTruth) {
  RunCases(*this, {
      {"SELECT a FROM t WHERE b = 10", "1\n4"},
      {"SELECT a FROM t WHERE b IS NULL", "3"},
      {"SELECT a FROM t WHERE NOT b = 10", "2"},
      {"SELECT a FROM t WHERE b = 10 OR c = 'Y'", "1\n2\n4"},
      {"SELECT a FROM t WHERE b BETWEEN 9 AND 9", "2"},
      {"SELECT a FROM t WHERE b NOT BETWEEN 9 AND 9", "1\n4"},
      // A NULL bound makes BETWEEN NULL: the row is skipped.
      {"SELECT a FROM t WHERE 5 BETWEEN NULL AND 10", ""},
      {"SELECT a FROM t WHERE b IN (9, 11)", "2"},
      {"SELECT a FROM t WHERE b NOT IN (9)", "1\n4"},
      {"SELECT a FROM t WHERE b IN (SELECT b FROM t WHERE c = 'x')", "1\n4"},
      {"SELECT a FROM t WHERE a IN (SELECT b FROM t)", ""},
      {"SELECT a FROM t WHERE c LIKE 'X'", "1\n3"},
      {"SELECT a FROM t WHERE count(*) > 1", "error: 1 misuse of aggregate function count()"},
      {"SELECT count(*) AS n FROM t WHERE n > 1",
       "error: 1 misuse of aggregate function count()"},
  });
}

// Aggregates on b skip its NULL: count(b) is 3 and sum(b) is 10 + 9 + 10 = 29, while count(*) is
// 4. GROUP BY, however, gives NULL a group of its own. The group for b = 10 holds rows 1 and 4,
// hence sum(a) = 5.
TEST_F(TableTest, AggregatesAndGroups) {
  RunCases(*this, {
      {"SELECT count(*), count(b), max(b), min(b), sum(b) FROM t", "4|3|10|9|29"},
      // The single group exists even without rows.
      {"SELECT count(*), max(b) FROM t WHERE 0", "0|NULL"},
      {"SELECT b, count(*), sum(a) FROM t GROUP BY b ORDER BY b", "NULL|1|3\n9|1|2\n10|2|5"},
      {"SELECT b, count(*) FROM t GROUP BY b HAVING count(*) > 1", "10|2"},
      {"SELECT c, max(a) FROM t GROUP BY c ORDER BY 2 DESC", "z|4\nx|3\nY|2"},
      {"SELECT b FROM t GROUP BY 2",
       "error: 1 GROUP BY column number 2 out of range - should be between 1 and 1"},
      {"SELECT b FROM t GROUP BY 'x'",
       "error: 1 GROUP BY terms must not be non-integer constants"},
      {"SELECT a FROM t HAVING a > 1", "error: 1 a GROUP BY clause is required before HAVING"},
      {"SELECT max(min(b)) FROM t", "error: 1 misuse of aggregate function min()"},
      {"SELECT sum(b) + 1, count(*) * 2 FROM t", "30|8"},
  });
}

// Covers a column with an index (b), the row key (a and rowid) and a column with no index (c); the
// answers must not depend on which applies. Asking for several aggregates at once must agree with
// asking for one.
TEST_F(TableTest, MinMaxShortcut) {
  Exec("CREATE INDEX tb ON t(b)");
  RunCases(*this, {
      {"SELECT max(b) FROM t", "10"},
      // The first index entries hold NULL; min skips them.
      {"SELECT min(b) FROM t", "9"},
      {"SELECT max(a), min(a), max(rowid) FROM t", "4|1|4"},
      {"SELECT max(a) FROM t", "4"},
      {"SELECT min(c) FROM t", "Y"},
  });
  // On an empty table there is no entry to read at either end, yet one row holding NULL must still
  // come back.
  Exec("CREATE TABLE e(x); CREATE INDEX ex ON e(x);");
  EXPECT_EQ("NULL", Q("SELECT max(x) FROM e"));
  EXPECT_EQ("NULL", Q("SELECT min(rowid) FROM e"));
}

// NULL sorts before numbers, so it comes first ascending and last descending. "LIMIT 1, 2" puts
// the offset first: skip one, return two. A negative limit means no limit. DISTINCT acts before
// OFFSET and LIMIT count: from 10, 9, NULL, skipping one and taking one gives 9.
TEST_F(TableTest, OrderByLimitAndDistinct) {
  RunCases(*this, {
      {"SELECT a FROM t ORDER BY b, a DESC", "3\n2\n4\n1"},
      {"SELECT a, b FROM t ORDER BY 2 DESC, 1", "1|10\n4|10\n2|9\n3|NULL"},
      {"SELECT c FROM t ORDER BY c", "Y\nx\nx\nz"},
      {"SELECT 1 ORDER BY 1", "1"},
      {"SELECT a FROM t ORDER BY 0",
       "error: 1 ORDER BY column number 0 out of range - should be between 1 and 1"},
      {"SELECT a, b FROM t ORDER BY 3",
       "error: 1 ORDER BY column number 3 out of range - should be between 1 and 2"},
      {"SELECT a FROM t ORDER BY 'x'", "error: 1 ORDER BY terms must not be non-integer constants"},
      {"SELECT 'x' ORDER BY 1", "error: 1 ORDER BY terms must not be non-integer constants"},
      {"SELECT a FROM t LIMIT 2", "1\n2"},
      {"SELECT a FROM t LIMIT 2 OFFSET 1", "2\n3"},
      {"SELECT a FROM t LIMIT 1, 2", "2\n3"},
      {"SELECT a FROM t LIMIT 0", ""},
      {"SELECT a FROM t LIMIT -1 OFFSET 3", "4"},
      {"SELECT a FROM t ORDER BY a DESC LIMIT 2 OFFSET 1", "3\n2"},
      {"SELECT DISTINCT b FROM t", "10\n9\nNULL"},
      {"SELECT DISTINCT c FROM t ORDER BY c DESC", "z\nx\nY"},
      {"SELECT DISTINCT b FROM t LIMIT 1 OFFSET 1", "9"},
      {"SELECT (SELECT a FROM t ORDER BY a DESC)", "4"},
  });
  // Ties leave the sorter in the reverse of the order the rows were read.
  EXPECT_EQ("4\n1\n2\n3", Q("SELECT a FROM t ORDER BY b DESC"));
}

// Only a = 1 occurs in both tables, so each equality join yields one row. NATURAL and USING show
// the shared column once, giving four columns instead of five. The unrestricted join gives 4 * 2 =
// 8 rows.
TEST_F(TableTest, JoinsAndStars) {
  Exec("CREATE TABLE u(a, d); INSERT INTO u VALUES(1, 'u1'); INSERT INTO u VALUES(5, 'u5');");
  RunCases(*this, {
      {"SELECT * FROM t NATURAL JOIN u", "1|10|x|u1"},
      {"SELECT * FROM t JOIN u USING (a)", "1|10|x|u1"},
      {"SELECT u.*, t.c FROM t, u WHERE t.a = u.a", "1|u1|x"},
      {"SELECT count(*) FROM t, u", "8"},
      {"SELECT t.a, d FROM t JOIN u ON t.a = u.a", "1|u1"},
      {"SELECT * FROM t JOIN u USING (b)",
       "error: 1 cannot join using column b - column not present in both tables"},
      {"SELECT * FROM t NATURAL JOIN u ON t.a = u.a",
       "error: 1 a NATURAL join may not have an ON or USING clause"},
      {"SELECT * FROM t JOIN u ON t.a = u.a USING (a)",
       "error: 1 cannot have both ON and USING clauses in the same join"},
      {"SELECT * FROM t RIGHT JOIN u",
       "error: 1 RIGHT and FULL OUTER JOINs are not currently supported"},
      {"SELECT * FROM t FULL OUTER JOIN u",
       "error: 1 RIGHT and FULL OUTER JOINs are not currently supported"},
      {"SELECT * FROM t INNER OUTER JOIN u",
       "error: 1 unknown or unsupported join type: INNER OUTER"},
      {"SELECT * FROM t LEFT BOGUS JOIN u",
       "error: 1 unknown or unsupported join type: LEFT BOGUS"},
      {"SELECT v.* FROM t", "error: 1 no such table: v"},
      {"SELECT * FROM nosuch", "error: 1 no such table: nosuch"},
  });
}

// The view drops row 3, whose b is NULL, and doubles the rest, giving 20, 18 and 20. The last case
// pairs a = 1 with d = 18, values from different rows of t, which works only if the two subqueries
// are scanned independently.
TEST_F(TableTest, SubqueriesAndViews) {
  Exec("CREATE VIEW v AS SELECT a, b * 2 AS d FROM t WHERE b IS NOT NULL");
  RunCases(*this, {
      {"SELECT * FROM v", "1|20\n2|18\n4|20"},
      {"SELECT d FROM v WHERE a > 1 ORDER BY d", "18\n20"},
      {"SELECT count(*), max(d) FROM v", "3|20"},
      {"SELECT * FROM (SELECT a, c FROM t WHERE a > 2)", "3|x\n4|z"},
      {"SELECT s.a FROM (SELECT a FROM t) AS s WHERE s.a = 2", "2"},
      {"SELECT count(*) FROM (SELECT b FROM t GROUP BY b)", "3"},
      {"SELECT a, (SELECT count(*) FROM t) FROM t WHERE a < 3", "1|4\n2|4"},
      {"SELECT * FROM (SELECT a FROM t) AS s, (SELECT d FROM v) WHERE s.a = 1 AND d = 18",
       "1|18"},
  });
  // INSERT ... SELECT delivers rows into a table.
  Exec("CREATE TABLE w(p, q); INSERT INTO w SELECT a, c FROM t WHERE b = 10;");
  // Rows 1 and 4 are the ones with b = 10. ORDER BY keeps the check independent of the order in
  // which they were stored.
  EXPECT_EQ("1|x\n4|z", Q("SELECT * FROM w ORDER BY p"));
}

// An expression without an alias is named by its own text, with runs of spaces reduced to one. A
// star over one table gives bare names; over two it adds the table name, or the alias if there is
// one. Table u needs its row because Names sees nothing when a query returns none.
TEST_F(TableTest, ColumnNames) {
  Exec("CREATE TABLE u(a, d); INSERT INTO u VALUES(1, 'u1');");
  struct NameCase {
    const char *sql, *expected;
  } cases[] = {
      {"SELECT a FROM t LIMIT 1", "a"},
      {"SELECT a+1, count(*) FROM t", "a+1|count(*)"},
      {"SELECT a AS x, t.b FROM t LIMIT 1", "x|t.b"},
      {"SELECT * FROM t LIMIT 1", "a|b|c"},
      {"SELECT * FROM t, u LIMIT 1", "t.a|t.b|t.c|u.a|u.d"},
      {"SELECT q.* FROM t AS q LIMIT 1", "a|b|c"},
      {"SELECT * FROM t AS q, u LIMIT 1", "q.a|q.b|q.c|u.a|u.d"},
      {"SELECT rowid FROM u", "rowid"},
      {"SELECT 1   +   2", "1 + 2"},
  };
  for (const NameCase &c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(c.expected, Names(c.sql));
  }
  if (Q("PRAGMA full_column_names = ON") == "") {
    EXPECT_EQ("t.a|t.b", Names("SELECT a, b FROM t LIMIT 1"));
    // Switched off again so that the short-name check below starts from the default setting.
    Q("PRAGMA full_column_names = OFF");
  }
  if (Q("PRAGMA short_column_names = ON") == "") {
    // With short names, the star drops the table prefixes even in a join, so a appears twice.
    EXPECT_EQ("a|b|c|a|d", Names("SELECT * FROM t, u LIMIT 1"));
  }
}

}  // namespace
