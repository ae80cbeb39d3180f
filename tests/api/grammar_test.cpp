// The SQL language end to end: syntax errors through ombrex_exec and ombrex_compile,
// one statement per compile with its tail, and the values the grammar hands to the
// compiler as the schema records them (conflict actions, defaults).
#include <gtest/gtest.h>

#include <string>

#include "sql/build.h"
#include "sql_runner.h"

using ombrex_test::MemoryDb;

namespace {

TEST_F(MemoryDb, SyntaxErrorsComeBackWithTheirMessages) {
  // At the end of the input the error names the last token read, and trailing white space counts
  // as one: without the final space the message points at FROM, with it at the space itself.
  struct Case { const char *sql, *want; } cases[] = {
      {"SELECT * FROM", "error: ERROR near \"FROM\": syntax error"},
      {"SELECT * FROM ", "error: ERROR near \" \": syntax error"},
      {"SELECT 1 SELECT 2", "error: ERROR near \"SELECT\": syntax error"},
      {"SELEC 1; SELECT 2;", "error: ERROR near \"SELEC\": syntax error"},
      {"SELECT 'a' LIKE 'b' ESCAPE 'c'", "error: ERROR near \"'c'\": syntax error"},
      {"CREATE TABLE select(a)", "error: ERROR near \"select\": syntax error"},
      {"CREATE TABLE t(a)$", "error: ERROR unrecognized token: \"$\""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(c.want, Run(c.sql));
  }
  // The table whose statement ended in an unrecognized token was not created.
  EXPECT_EQ("", Run("SELECT name FROM ombrex_master"));
}

TEST_F(MemoryDb, CompileTakesOneStatementAndGivesTheTail) {
  const char *sql = "SELECT 1; SELECT 2;";
  const char *tail = nullptr;
  ombrex_vm *vm = nullptr;
  // The tail points just past the semicolon that ended the first statement, so it keeps the space
  // before the second SELECT.
  ASSERT_RC(OMBREX_OK, ombrex_compile(db_, sql, &tail, &vm, nullptr));
  EXPECT_STREQ(" SELECT 2;", tail);
  ASSERT_NE(nullptr, vm);
  // The program was never stepped; finalize must still release it and report success.
  EXPECT_RC(OMBREX_OK, ombrex_finalize(vm, nullptr));

  // Only white space, semicolons and comments: no program, no error.
  vm = nullptr;
  // vm is cleared beforehand because it still holds the finalized pointer, which would fail the
  // null check if compile left it untouched.
  ASSERT_RC(OMBREX_OK, ombrex_compile(db_, " ; -- c\n;", &tail, &vm, nullptr));
  EXPECT_EQ(nullptr, vm);
}

// These words are taken as table and column names where the grammar allows it, unlike select,
// which is a syntax error as a table name.
TEST_F(MemoryDb, KeywordsServeAsNames) {
  EXPECT_EQ("", Run("CREATE TABLE key(view, trigger, end)"));
  EXPECT_EQ("", Run("INSERT INTO key VALUES(1, 2, 3)"));
  EXPECT_EQ("1|2|3", Run("SELECT view, trigger, end FROM key"));
  EXPECT_EQ("", Run("CREATE TABLE view(offset, desc)"));
  EXPECT_EQ("", Run("SELECT offset, desc FROM view"));
}

TEST_F(MemoryDb, EmptyArgumentIsDropped) {
  // f(1,,2) calls f with two arguments.
  EXPECT_EQ("2", Run("SELECT max(1,,2)"));
  EXPECT_EQ("1", Run("SELECT 2 IN (1,,2)"));
}

TEST_F(MemoryDb, LimitFormsAndOperatorGrouping) {
  ASSERT_EQ("", Run("CREATE TABLE t(a); INSERT INTO t SELECT 1;"));
  for (int i = 2; i <= 20; i++) Run("INSERT INTO t VALUES(" + std::to_string(i) + ")");
  // With the comma the offset comes first: skip 1 to 5, then return two rows. With OFFSET the
  // count comes first.
  EXPECT_EQ("6\n7", Run("SELECT a FROM t ORDER BY a LIMIT 5, 2"));
  EXPECT_EQ("11\n12", Run("SELECT a FROM t ORDER BY a LIMIT 2 OFFSET 10"));
  // Concatenation binds tighter than * and /: '1' || '0' gives '10', 2 * 10 is 20, and 20 / 10 is
  // 2. Were it the loosest operator, the result would be 2 joined to 0, that is 20.
  EXPECT_EQ("2", Run("SELECT 2 * '1' || '0' / 10"));  // 2 * ('1' || '0') / 10
}

// A unique index without a clause records ABORT, and one with a clause records the action named.
// On an index that is not unique the clause is accepted but NONE is recorded.
TEST_F(MemoryDb, IndexConflictActionsFollowUnique) {
  ASSERT_EQ("", Run("CREATE TABLE t(a);"
                    "CREATE UNIQUE INDEX u ON t(a);"
                    "CREATE INDEX n ON t(a) ON CONFLICT REPLACE;"
                    "CREATE UNIQUE INDEX r ON t(a) ON CONFLICT REPLACE"));
  Connection *db = (Connection *)db_;
  struct Case { const char *index; int want; } cases[] = {
      {"u", CONFLICT_ABORT}, {"n", CONFLICT_NONE}, {"r", CONFLICT_REPLACE}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.index);
    Index *idx = ombrexFindIndex(db, c.index, nullptr);
    ASSERT_NE(nullptr, idx);
    EXPECT_EQ(c.want, idx->conflictAction);
  }
}

TEST_F(MemoryDb, SignedDefaultsKeepTheirSign) {
  ASSERT_EQ("", Run("CREATE TABLE t(a DEFAULT -5, b DEFAULT +5, c DEFAULT -1.5, d DEFAULT 'x')"));
  Table *t = ombrexFindTable((Connection *)db_, "t", nullptr);
  ASSERT_NE(nullptr, t);
  // Stops the test before the column array is indexed up to 3.
  ASSERT_EQ(4, t->columnCount);
  // Defaults are kept as text: a minus stays part of it, while a plus and the quotes around a
  // string are dropped.
  EXPECT_STREQ("-5", t->columns[0].defaultValue);
  EXPECT_STREQ("5", t->columns[1].defaultValue);
  EXPECT_STREQ("-1.5", t->columns[2].defaultValue);
  EXPECT_STREQ("x", t->columns[3].defaultValue);
}

}  // namespace
