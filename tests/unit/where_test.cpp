// WHERE loops through SQL results on an in-memory database, with EXPLAIN listings to
// check the access path that was chosen (rowid lookup, index walk, no sorter).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine_test.h"
#include "ombrex.h"
#include "util/util.h"

namespace {

class WhereTest : public ombrex_test::EngineTest {
 protected:
  void SetUp() override {
    char *zErr = nullptr;
    db = ombrex_open(":memory:", 0, &zErr);
    ASSERT_NE(nullptr, db) << (zErr ? zErr : "");
    exec(
        "CREATE TABLE t(a, b, c);"
        "CREATE INDEX tc ON t(c);"
        "CREATE INDEX tab ON t(a, b);"
        "INSERT INTO t VALUES(1, 1, 'x');"
        "INSERT INTO t VALUES(1, 2, 'y');"
        "INSERT INTO t VALUES(1, 3, NULL);"
        "INSERT INTO t VALUES(2, 1, 'z');"
        "INSERT INTO t VALUES(2, 5, NULL);"
        "INSERT INTO t VALUES(NULL, 7, 'w');"
        "INSERT INTO t VALUES(3, 3, 'x');"
        "CREATE TABLE u(x, y);"
        "INSERT INTO u VALUES(1, 'one');"
        "INSERT INTO u VALUES(3, 'three');"
        "INSERT INTO u VALUES(9, 'nine');");
  }
  void TearDown() override { ombrex_close(db); }

  void exec(const char *zSql) {
    char *zErr = nullptr;
    ASSERT_EQ(OMBREX_OK, ombrex_exec(db, zSql, nullptr, nullptr, &zErr)) << (zErr ? zErr : "");
  }

  // Rows as "a|b" lines (NULL as "NULL"), or "error: <message>".
  std::string query(const std::string &sql) {
    std::string out;
    char *zErr = nullptr;
    int rc = ombrex_exec(
        db, sql.c_str(),
        [](void *arg, int n, char **azValue, char **) {
          std::string &o = *(std::string *)arg;
          for (int i = 0; i < n; i++) {
            if (i) o += "|";
            o += azValue[i] ? azValue[i] : "NULL";
          }
          o += "\n";
          return 0;
        },
        &out, &zErr);
    if (rc != OMBREX_OK) out += std::string("error: ") + (zErr ? zErr : "?");
    ombrex_freemem(zErr);
    return out;
  }

  // The EXPLAIN listing as "Opcode p1 p2 p3" lines.
  std::string plan(const std::string &sql) {
    std::string rows = query("EXPLAIN " + sql);
    std::string out;
    size_t at = 0;
    while (at < rows.size()) {
      size_t nl = rows.find('\n', at);
      std::string line = rows.substr(at, nl - at);
      at = nl + 1;
      size_t bar = line.find('|');
      out += line.substr(bar + 1) + "\n";
    }
    return out;
  }

  ombrex *db = nullptr;
};

TEST_F(WhereTest, RowsMatchTheirTerms) {
  struct Case {
    const char *where;
    const char *rows;
  } cases[] = {
      // Rowid lookups and ranges (row i is the i-th insert).
      {"rowid = 2", "1|2\n"},
      {"rowid = 'abc'", ""},
      {"rowid IN (1, 4, 99)", "1|1\n2|1\n"},
      {"rowid > 5", "NULL|7\n3|3\n"},
      {"rowid >= 2 AND rowid < 4", "1|2\n1|3\n"},
      {"4 > rowid AND 2 < rowid", "1|3\n"},
      {"rowid <= 1", "1|1\n"},
      // Index equality, ranges and NULLs.
      {"a = 1", "1|1\n1|2\n1|3\n"},
      {"1 = a AND b = 2", "1|2\n"},
      {"a = 1 AND b > 1", "1|2\n1|3\n"},
      {"a = 1 AND b >= 2 AND b < 3", "1|2\n"},
      {"a = 2 AND 1 < b", "2|5\n"},
      {"a = NULL", ""},
      {"a > 1", "2|1\n2|5\n3|3\n"},
      {"a < 2", "1|1\n1|2\n1|3\n"},
      {"a <= 2 AND a > 1", "2|1\n2|5\n"},
      {"a IN (3, 1) AND b <= 3", "1|1\n1|2\n1|3\n3|3\n"},
      {"a IN (SELECT x FROM u) AND b > 1", "1|2\n1|3\n3|3\n"},
      {"rowid IN (SELECT x FROM u)", "1|1\n1|3\n"},
      {"c = 'x'", "1|1\n3|3\n"},
      {"c = 'x' AND a = 3", "3|3\n"},
      {"b = 7", "NULL|7\n"},
      {"a IS NULL", "NULL|7\n"},
      // Constant clauses.
      {"0", ""},
      {"1 AND a = 3", "3|3\n"},
  };
  for (const Case &tc : cases) {
    SCOPED_TRACE(tc.where);
    std::string sql = std::string("SELECT a, b FROM t WHERE ") + tc.where;
    std::string got = query(sql);
    // Compare as sets: only ORDER BY fixes an order.
    std::vector<std::string> a, b;
    for (size_t at = 0; at < got.size();) {
      size_t nl = got.find('\n', at);
      a.push_back(got.substr(at, nl - at));
      at = nl == std::string::npos ? got.size() : nl + 1;
    }
    std::string want = tc.rows;
    for (size_t at = 0; at < want.size();) {
      size_t nl = want.find('\n', at);
      b.push_back(want.substr(at, nl - at));
      at = nl + 1;
    }
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    EXPECT_EQ(b, a) << got;
  }
}

TEST_F(WhereTest, AccessPathsInTheListing) {
  // A rowid equality is a lookup, not a scan.
  std::string p = plan("SELECT a FROM t WHERE rowid = 5");
  EXPECT_NE(std::string::npos, p.find("NotExists|0|")) << p;
  EXPECT_EQ(std::string::npos, p.find("Rewind")) << p;
  // Two equality columns of (a, b) beat the one of (c); the range on b extends (a, b).
  p = plan("SELECT a FROM t WHERE c = 'x' AND a = 1 AND b = 2");
  EXPECT_NE(std::string::npos, p.find("|tab\n")) << p;
  p = plan("SELECT a FROM t WHERE a = 1 AND b > 5");
  EXPECT_NE(std::string::npos, p.find("|tab\n")) << p;
  EXPECT_NE(std::string::npos, p.find("MakeKey|2|")) << p;
  // Equal scores: the index first in the table's list (the newer one) wins.
  exec("CREATE TABLE w(p, q); CREATE INDEX wp ON w(p); CREATE INDEX wq ON w(q);");
  p = plan("SELECT p FROM w WHERE p = 1 AND q = 2");
  EXPECT_NE(std::string::npos, p.find("|wq\n")) << p;
  EXPECT_EQ(std::string::npos, p.find("|wp\n")) << p;
}

TEST_F(WhereTest, OrderByServedByAnIndex) {
  std::string p = plan("SELECT a, b FROM t WHERE a > 1 ORDER BY a DESC");
  EXPECT_EQ(std::string::npos, p.find("Sort")) << p;
  EXPECT_NE(std::string::npos, p.find("Prev")) << p;
  EXPECT_EQ("3|3\n2|5\n2|1\n", query("SELECT a, b FROM t WHERE a > 1 ORDER BY a DESC"));
  p = plan("SELECT a, b FROM t ORDER BY a, b");
  EXPECT_EQ(std::string::npos, p.find("Sort")) << p;
  EXPECT_EQ("NULL|7\n1|1\n1|2\n1|3\n2|1\n2|5\n3|3\n", query("SELECT a, b FROM t ORDER BY a, b"));
  EXPECT_EQ("1|3\n1|2\n1|1\n", query("SELECT a, b FROM t WHERE a = 1 ORDER BY a DESC, b DESC"));
  // Not servable: the second term is not the index's next column, or directions mix.
  EXPECT_NE(std::string::npos, plan("SELECT a FROM t ORDER BY a, c").find("Sort"));
  EXPECT_NE(std::string::npos, plan("SELECT a FROM t ORDER BY a, b DESC").find("Sort"));
}

TEST_F(WhereTest, JoinsAndLeftJoins) {
  EXPECT_EQ("1|1|one\n1|2|one\n1|3|one\n3|3|three\n",
            query("SELECT t.a, t.b, u.y FROM t, u WHERE t.a = u.x ORDER BY t.a, t.b"));
  exec("CREATE INDEX ux ON u(x);");
  std::string p = plan("SELECT t.a, u.y FROM t, u WHERE t.a = u.x");
  EXPECT_NE(std::string::npos, p.find("|ux\n")) << p;
  EXPECT_EQ("1|1|one\n1|2|one\n1|3|one\n3|3|three\n",
            query("SELECT t.a, t.b, u.y FROM t, u WHERE u.x = t.a ORDER BY t.a, t.b"));
  // Rows of t without a partner get a row of NULLs; the WHERE term on u then sees it.
  EXPECT_EQ("NULL|NULL\n1|one\n1|one\n1|one\n2|NULL\n2|NULL\n3|three\n",
            query("SELECT t.a, u.y FROM t LEFT JOIN u ON t.a = u.x ORDER BY t.a"));
  EXPECT_EQ("2|1\n2|5\nNULL|7\n",
            query("SELECT t.a, t.b FROM t LEFT JOIN u ON t.a = u.x WHERE u.y IS NULL "
                  "ORDER BY t.b"));
  EXPECT_EQ("3|three\n",
            query("SELECT t.a, u.y FROM t LEFT JOIN u ON t.a = u.x WHERE t.b = 3 AND "
                  "u.x = 3"));
  // The NULL row with an index cursor on the right side.
  EXPECT_NE(std::string::npos,
            plan("SELECT t.a, u.y FROM t LEFT JOIN u ON t.a = u.x").find("|ux\n"));
  EXPECT_EQ("2|NULL\n", query("SELECT t.a, u.y FROM t LEFT JOIN u ON t.a = u.x WHERE t.a = 2 "
                               "AND t.b = 5"));
}

// DELETE and UPDATE take the rowids from the loops (the key stays on the stack).
TEST_F(WhereTest, RowidsForDeleteAndUpdate) {
  exec("DELETE FROM t WHERE a = 1 AND b >= 2; UPDATE t SET c = 'new' WHERE rowid IN (4, 7);"
       "DELETE FROM t WHERE rowid > 6;");
  EXPECT_EQ("1|1|x\n2|1|new\n2|5|NULL\nNULL|7|w\n", query("SELECT a, b, c FROM t ORDER BY b, a"));
}

TEST_F(WhereTest, AtMostOneHundredTerms) {
  std::string where = "a = 1";
  for (int i = 1; i < 100; i++) where += " AND b > -" + std::to_string(i);
  EXPECT_EQ("3\n", query("SELECT count(*) FROM t WHERE " + where));
  EXPECT_EQ("error: WHERE clause too complex - no more than 100 terms allowed",
            query("SELECT a FROM t WHERE " + where + " AND 1"));
}

// Every table of a chain of equi-joins as long as 100 terms allow (101 tables) is
// reached through its index: only the first is scanned. Terms on NEW and OLD inside a
// trigger's large join are constants of the program. A FROM list past the mask set
// (130 tables of one row) leaves its last tables without a bit: their terms are still
// tested, in the innermost loop.
TEST_F(WhereTest, LongJoinChainsArePlannedThroughout) {
  std::string ddl;
  for (int i = 0; i < 130; i++) {
    std::string t = "t" + std::to_string(i), u = "u" + std::to_string(i);
    ddl += "CREATE TABLE " + u + "(a); INSERT INTO " + u + " VALUES(0);";
    if (i > 100) continue;
    ddl += "CREATE TABLE " + t + "(a, b); CREATE INDEX " + t + "a ON " + t + "(a);";
    for (int r = 0; r < 3; r++) {
      ddl += "INSERT INTO " + t + " VALUES(" + std::to_string(r) + ", " + std::to_string(r) + ");";
    }
  }
  exec(ddl.c_str());
  auto from = [](int n, const char *prefix = "t") {
    std::string f = std::string(" FROM ") + prefix + "0";
    for (int i = 1; i < n; i++) f += ", " + std::string(prefix) + std::to_string(i);
    return f;
  };
  auto chain = [](int n) {
    std::string w = " WHERE t1.a = t0.b";
    for (int i = 2; i < n; i++) {
      w += " AND t" + std::to_string(i) + ".a = t" + std::to_string(i - 1) + ".b";
    }
    return w;
  };
  std::string sql = "SELECT count(*), max(t100.b)" + from(101) + chain(101);
  std::string p = plan(sql);
  int rewinds = 0, indexOpens = 0;
  for (size_t at = p.find("Rewind|"); at != std::string::npos; at = p.find("Rewind|", at + 1)) {
    rewinds++;
  }
  for (int i = 1; i <= 100; i++) {
    if (p.find("|t" + std::to_string(i) + "a\n") != std::string::npos) indexOpens++;
  }
  // (A table left to a full scan would make the query below run practically forever.)
  ASSERT_EQ(1, rewinds) << p;
  ASSERT_EQ(100, indexOpens) << p;
  EXPECT_EQ("3|2\n", query(sql));

  exec("CREATE TABLE s(x); INSERT INTO s VALUES(2); CREATE TABLE log(n);");
  exec(("CREATE TRIGGER tr AFTER UPDATE ON s BEGIN INSERT INTO log SELECT count(*)" + from(63) +
        chain(63) + " AND t0.a = new.x AND t62.b = old.x; END;")
           .c_str());
  exec("UPDATE s SET x = 1; UPDATE s SET x = 1;");
  EXPECT_EQ("0\n1\n", query("SELECT n FROM log ORDER BY rowid"));

  std::string wide = "SELECT count(*)" + from(130, "u") + " WHERE u0.a = 0 AND ";
  EXPECT_EQ("1\n", query(wide + "u129.a = u0.a AND u128.a = 0"));
  EXPECT_EQ("0\n", query(wide + "u128.a = u129.a + 1"));
}

}  // namespace

namespace {

// A scan whose table is emptied or dropped by another statement between two steps ends
// cleanly instead of reading freed entries.
TEST_F(WhereTest, ScanOutlivesChangesToItsTable) {
  for (const char *change : {"DELETE FROM t", "DROP TABLE t"}) {
    SCOPED_TRACE(change);
    exec("INSERT INTO t VALUES(8, 8, 'e'); INSERT INTO t VALUES(9, 9, 'f');");
    ombrex_vm *vm = nullptr;
    ASSERT_EQ(OMBREX_OK, ombrex_compile(db, "SELECT a, b FROM t", nullptr, &vm, nullptr));
    int n = 0;
    const char **azValue = nullptr, **azName = nullptr;
    EXPECT_EQ(OMBREX_ROW, ombrex_step(vm, &n, &azValue, &azName));
    char *zErr = nullptr;
    int rc = ombrex_exec(db, change, nullptr, nullptr, &zErr);
    ombrex_freemem(zErr);
    int steps = 0;
    while (ombrex_step(vm, &n, &azValue, &azName) == OMBREX_ROW && steps < 100) steps++;
    EXPECT_LT(steps, 100);
    ombrex_finalize(vm, nullptr);
    if (rc == OMBREX_OK && std::string(change) == "DELETE FROM t") {
      EXPECT_EQ("", query("SELECT a FROM t"));
    }
  }
}

}  // namespace
