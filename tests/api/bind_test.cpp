// ombrex_bind's length conventions: the stored value is the text up to its first zero
// byte, whether the length counts the terminator, leaves it out, or covers zero bytes
// inside the text; the row and every index key hold the same value.
#include <gtest/gtest.h>

#include <string>

#include "sql_runner.h"
#include "temp_dir.h"

using ombrex_test::MemoryDb;

namespace {

// Binds (zVal, nByte, copy) to the one parameter of sql and runs it to the end.
int BindAndRun(ombrex *db, const char *sql, const char *zVal, int nByte, int copy) {
  ombrex_vm *pVm = nullptr;
  int rc = ombrex_compile(db, sql, nullptr, &pVm, nullptr);
  if (rc != OMBREX_OK) return rc;
  rc = ombrex_bind(pVm, 1, zVal, nByte, copy);
  if (rc == OMBREX_OK) {
    while ((rc = ombrex_step(pVm, nullptr, nullptr, nullptr)) == OMBREX_ROW) {
    }
  }
  int rcFinal = ombrex_finalize(pVm, nullptr);
  return rc == OMBREX_DONE ? rcFinal : rc;
}

TEST(Bind, EveryLengthConventionStoresTheSameTextInRowAndIndex) {
  ombrex_test::TempDir dir;
  std::string path = dir.File("bind.db");
  ombrex *db = ombrex_open(path.c_str(), 0, nullptr);
  ASSERT_NE(nullptr, db);
  ASSERT_EQ("", ombrex_test::Run(db, "CREATE TABLE t(k, v); CREATE INDEX tv ON t(v)"));
  // A buffer whose bytes after "hello" are not a terminator: only the given length
  // may be read.
  char unterminated[8] = {'h', 'e', 'l', 'l', 'o', 'X', 'Y', 'Z'};
  const char inner[] = "ab\0cd";
  struct Case {
    const char *name;
    const char *zVal;
    int nByte;
    const char *want;
  } cases[] = {
      {"negative", "hello", -1, "hello"},
      {"strlen+1", "hello", 6, "hello"},
      {"strlen", "hello", 5, "hello"},
      {"unterminated buffer", unterminated, 5, "hello"},
      {"shorter than the text", "hello", 3, "hel"},
      {"zero inside", inner, 5, "ab"},
      {"zero inside, counted to the end", inner, 6, "ab"},
      {"empty", "", 0, ""},
  };
  int k = 0;
  for (const Case &c : cases) {
    for (int copy = 0; copy <= 1; copy++) {
      SCOPED_TRACE(std::string(c.name) + (copy ? " (copied)" : " (kept)"));
      k++;
      std::string sql = "INSERT INTO t VALUES(" + std::to_string(k) + ", ?)";
      ASSERT_RC(OMBREX_OK, BindAndRun(db, sql.c_str(), c.zVal, c.nByte, copy));
      std::string ks = std::to_string(k);
      EXPECT_EQ(std::string(c.want) + "|" + std::to_string(strlen(c.want)),
                ombrex_test::Run(db, "SELECT v, length(v) FROM t WHERE k=" + ks));
      // Found through the index by the same text: the key and the row agree.
      EXPECT_EQ(ks, ombrex_test::Run(db, "SELECT k FROM t WHERE v='" + std::string(c.want) +
                                            "' AND k=" + ks));
    }
  }
  ombrex_close(db);
  // Read back by a fresh connection: every row decodes and the file checks clean.
  db = ombrex_open(path.c_str(), 0, nullptr);
  ASSERT_NE(nullptr, db);
  EXPECT_EQ("ok", ombrex_test::Run(db, "PRAGMA integrity_check"));
  EXPECT_EQ("8|8", ombrex_test::Run(db, "SELECT count(*), count(v) FROM t WHERE v='hello'"));
  EXPECT_EQ("4", ombrex_test::Run(db, "SELECT count(*) FROM t WHERE v='ab'"));
  ombrex_close(db);
}

TEST_F(MemoryDb, BindNullAndRebindReplacesTheValue) {
  Run("CREATE TABLE t(v)");
  ombrex_vm *pVm = nullptr;
  ASSERT_RC(OMBREX_OK, ombrex_compile(db_, "INSERT INTO t VALUES(?)", nullptr, &pVm, nullptr));
  ASSERT_RC(OMBREX_OK, ombrex_bind(pVm, 1, "first", 5, 1));
  ASSERT_RC(OMBREX_OK, ombrex_bind(pVm, 1, nullptr, 5, 1));
  EXPECT_RC(OMBREX_DONE, ombrex_step(pVm, nullptr, nullptr, nullptr));
  ASSERT_RC(OMBREX_OK, ombrex_reset(pVm, nullptr));
  ASSERT_RC(OMBREX_OK, ombrex_bind(pVm, 1, "second", 6, 0));
  EXPECT_RC(OMBREX_DONE, ombrex_step(pVm, nullptr, nullptr, nullptr));
  EXPECT_RC(OMBREX_OK, ombrex_finalize(pVm, nullptr));
  EXPECT_EQ("NULL\nsecond", Run("SELECT v FROM t ORDER BY v"));
}

}  // namespace
