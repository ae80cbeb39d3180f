// Result-column names under the connection's full/short column-name flags, and the
// declared types handed out after the names.
#include <gtest/gtest.h>

#include <string>

#include "engine_test.h"
#include "api/main.h"
#include "ombrex.h"
#include "sql/build.h"
#include "sql/expr.h"
#include "sql/tokens.h"
#include "util/util.h"
#include "vm/vdbe.h"

namespace {

struct ColumnNameTest : ombrex_test::EngineTest {
  ombrex *db = nullptr;
  void SetUp() override {
    db = ombrex_open(":memory:", 0, nullptr);
    ASSERT_NE(nullptr, db);
    // t has an integer primary key for rowid to resolve to, while u has none; t.b and u.a carry no
    // declared type. The single row in each table lets Describe reach its first row.
    const char *setup =
        "CREATE TABLE t(k INTEGER PRIMARY KEY, a VARCHAR(10), b);"
        "CREATE TABLE u(a, c TEXT);"
        "INSERT INTO t VALUES(1, 'x', 2); INSERT INTO u VALUES('y', 'z');";
    ASSERT_EQ(OMBREX_OK, ombrex_exec(db, setup, nullptr, nullptr, nullptr));
  }
  void TearDown() override { ombrex_close(db); }

  // Names of the first row, then "/" and the declared types (NULL for none).
  std::string Describe(const char *sql) {
    ombrex_vm *vm = nullptr;
    const char *tail = nullptr;
    char *err = nullptr;
    // A failed compile becomes the returned text, so the comparison in the test shows the message.
    // That message has to be released here.
    if (ombrex_compile(db, sql, &tail, &vm, &err) != OMBREX_OK) {
      std::string out = std::string("error: ") + (err ? err : "");
      ombrex_freemem(err);
      return out;
    }
    int n = 0;
    const char **values = nullptr, **names = nullptr;
    std::string out;
    // The names array holds 2n entries, with column i's name at i and its declared type at n + i.
    // Without a row the result is empty and lacks the " /" mark.
    if (ombrex_step(vm, &n, &values, &names) == OMBREX_ROW) {
      for (int i = 0; i < n; i++) out += (i ? "|" : "") + std::string(names[i]);
      out += " /";
      for (int i = 0; i < n; i++) out += std::string(" ") + (names[n + i] ? names[n + i] : "NULL");
    }
    ombrex_finalize(vm, nullptr);
    return out;
  }
};

TEST_F(ColumnNameTest, NamesUnderEachFlag) {
  // The full form replaces an alias by the real table name, so q.a becomes t.a, and rowid by the
  // key column k. Expressions and AS names stay the same under every setting.
  struct Case {
    const char *sql, *plain, *full, *shortNames;
  } cases[] = {
      {"SELECT a FROM t", "a", "t.a", "a"},
      {"SELECT t.a FROM t", "t.a", "t.a", "a"},
      {"SELECT q.a FROM t AS q", "q.a", "t.a", "a"},
      {"SELECT * FROM t", "k|a|b", "t.k|t.a|t.b", "k|a|b"},
      {"SELECT * FROM t, u", "t.k|t.a|t.b|u.a|u.c", "t.k|t.a|t.b|u.a|u.c", "k|a|b|a|c"},
      {"SELECT * FROM t AS q, u", "q.k|q.a|q.b|u.a|u.c", "t.k|t.a|t.b|u.a|u.c",
       "k|a|b|a|c"},
      {"SELECT rowid, oid FROM t", "rowid|oid", "t.k|t.k", "k|k"},
      {"SELECT rowid FROM u", "rowid", "u._ROWID_", "_ROWID_"},
      {"SELECT b AS x, b+1, count(*) FROM t", "x|b+1|count(*)", "x|b+1|count(*)",
       "x|b+1|count(*)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.sql);
    // The connection is shared by all cases, and the previous one leaves the short flag set, so
    // both are cleared first.
    db->flags &= ~(FLAG_FULL_COLUMN_NAMES | FLAG_SHORT_COLUMN_NAMES);
    std::string plain = Describe(c.sql);
    // Only the names before " /" are compared. If Describe returned an error, find gives npos and
    // the whole text is kept for the failure output.
    EXPECT_EQ(c.plain, plain.substr(0, plain.find(" /")));
    db->flags |= FLAG_FULL_COLUMN_NAMES;
    std::string full = Describe(c.sql);
    EXPECT_EQ(c.full, full.substr(0, full.find(" /")));
    // Clearing the full flag first tests the short flag on its own.
    db->flags &= ~FLAG_FULL_COLUMN_NAMES;
    db->flags |= FLAG_SHORT_COLUMN_NAMES;
    std::string shortNames = Describe(c.sql);
    EXPECT_EQ(c.shortNames, shortNames.substr(0, shortNames.find(" /")));
  }
}

TEST_F(ColumnNameTest, DeclaredTypesFollowTheNames) {
  // The NULL is how Describe writes the missing type of b; expressions below do get a type.
  EXPECT_EQ("k|a|b / INTEGER VARCHAR(10) NULL", Describe("SELECT * FROM t"));
  EXPECT_EQ("rowid|c|a||c|1+1 / INTEGER TEXT TEXT NUMERIC",
            Describe("SELECT rowid, c, a||c, 1+1 FROM u"));
  // max takes the type of its arguments: a column without a declared type is numeric.
  EXPECT_EQ("max(a)|max(c)|count(*) / NUMERIC TEXT NUMERIC",
            Describe("SELECT max(a), max(c), count(*) FROM u"));
}

// A compile step that fails without a message (here a subquery node that has lost
// its select) fails the statement as an internal error; a statement the authorizer
// quietly abandoned stays quiet.
TEST(SilentFailure, CountsAsAnInternalErrorUnlessAbandoned) {
  ombrex *db = ombrex_open(":memory:", 0, nullptr);
  ASSERT_NE(nullptr, db);
  Token name{"t", 0, 1};
  SrcList *src = ombrexSrcListAppend(nullptr, &name, nullptr);
  Expr *e = ombrexExpr(TK_SELECT, nullptr, nullptr, nullptr);
  ASSERT_NE(nullptr, src);
  ASSERT_NE(nullptr, e);
  for (int abandoned = 0; abandoned < 2; abandoned++) {
    SCOPED_TRACE(abandoned);
    ParseContext parse{};
    parse.conn = db;
    parse.abandoned = (uint8_t)abandoned;
    EXPECT_NE(0, ombrexExprResolveIds(&parse, src, nullptr, e));
    EXPECT_EQ(abandoned ? 0 : 1, parse.errorCount);
    EXPECT_EQ(abandoned ? OMBREX_OK : OMBREX_INTERNAL, parse.resultCode);
    ombrexVdbeDelete(parse.program);
    ombrexFree(parse.errorMessage);
  }
  ombrexExprDelete(e);
  ombrexSrcListDelete(src);
  ombrex_close(db);
}

// A function call whose copy lost its name under out-of-memory (length kept, no text)
// is refused as naming no function, never read past its end.
TEST(ExprCheck, ACallWithoutItsNameTextNamesNoFunction) {
  ombrex *db = ombrex_open(":memory:", 0, nullptr);
  ASSERT_NE(nullptr, db);
  Expr *e = ombrexExpr(TK_FUNCTION_CALL, nullptr, nullptr, nullptr);
  ASSERT_NE(nullptr, e);
  e->token.text = nullptr;
  e->token.length = 6;
  ParseContext parse{};
  parse.conn = db;
  EXPECT_NE(0, ombrexExprCheck(&parse, e, 0, nullptr));
  ASSERT_NE(nullptr, parse.errorMessage);
  EXPECT_STREQ("no such function: ", parse.errorMessage);
  ombrexFree(parse.errorMessage);
  ombrexExprDelete(e);
  ombrex_close(db);
}

}  // namespace
