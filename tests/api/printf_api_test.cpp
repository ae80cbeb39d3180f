// The formatter seen through the library: SQL built with %q and %Q stores exactly the
// text it was given, and computed reals come back in the engine's %.15g form (literals
// stay the text they were written as).
#include <gtest/gtest.h>

#include <string>

#include "ombrex.h"
#include "sql_runner.h"

using ombrex_test::MemoryDb;

namespace {

using PrintfApi = MemoryDb;

TEST_F(PrintfApi, QuotedTextRoundTrips) {
  ASSERT_EQ("", Run("CREATE TABLE t(a, b)"));
  const char *hostile[] = {"O'Brien", "'); DROP TABLE t; --", "''", "", "x\ny"};
  for (const char *text : hostile) {
    SCOPED_TRACE(text);
    ASSERT_RC(OMBREX_OK, ombrex_exec_printf(db_, "INSERT INTO t VALUES('%q', %Q)", nullptr,
                                            nullptr, nullptr, text, text));
  }
  EXPECT_RC(OMBREX_OK, ombrex_exec_printf(db_, "INSERT INTO t VALUES(%Q, %Q)", nullptr,
                                          nullptr, nullptr, "null", (char *)nullptr));
  EXPECT_EQ("O'Brien|O'Brien\n'); DROP TABLE t; --|'); DROP TABLE t; --\n''|''\n|\n"
            "x\ny|x\ny\nnull|NULL",
            Run("SELECT a, b FROM t"));

  char **az = nullptr;
  int nRow = 0, nCol = 0;
  ASSERT_RC(OMBREX_OK, ombrex_get_table_printf(db_, "SELECT b FROM t WHERE a = %Q", &az, &nRow,
                                               &nCol, nullptr, "O'Brien"));
  ASSERT_EQ(1, nRow);
  ASSERT_EQ(1, nCol);
  EXPECT_STREQ("O'Brien", az[1]);
  ombrex_free_table(az);
}

TEST_F(PrintfApi, RealsPrintWithFifteenDigits) {
  EXPECT_EQ("0.3|0.1|1e+15|100000|1.23456789012346e+17|-1.5e-07",
            Run("SELECT 0.1 + 0.2, 0.1 * 1, 1e15 * 1, 100000.0 * 1, 123456789012345678.0 * 1,"
                " -1.5e-7 * 1"));
}

}  // namespace
