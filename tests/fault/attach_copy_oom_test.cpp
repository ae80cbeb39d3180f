// Out-of-memory sweeps over ATTACH, DETACH, COPY and VACUUM: each statement is run once
// for every allocation it makes, with that allocation failing. Every run must end in
// OMBREX_NOMEM or success, leak nothing, and leave the connection as it was before or
// after the statement (its database list and its table's rows and index).
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "sql_runner.h"
#include "temp_dir.h"
#include "util/testhooks.h"
#include "util/util.h"

namespace {

std::string snapshot(ombrex *db) {
  return ombrex_test::Run(db, "PRAGMA database_list") + "#" +
         ombrex_test::Run(db, "SELECT a, b FROM t ORDER BY a") + "#" +
         ombrex_test::Run(db, "SELECT count(*) FROM t WHERE b > ''");  // through index tb
}

TEST(AttachCopyOutOfMemory, EveryAllocationOfEachStatement) {
  ombrex_test::TempDir dir;
  std::string file = dir.File("rows");
  std::ofstream(file) << "1\tone\n2\ttwo\n1\tagain\n3\t\\N\n";
  // A database file with a schema to load when it is attached.
  std::string xdb = dir.File("x.db");
  {
    ombrex *x = ombrex_open(xdb.c_str(), 0, nullptr);
    ASSERT_NE(nullptr, x);
    ASSERT_EQ("", ombrex_test::Run(x, "CREATE TABLE u(p UNIQUE, q); CREATE INDEX uq ON u(q);"
                                     "CREATE VIEW uv AS SELECT * FROM u; INSERT INTO u VALUES(1,2)"));
    ombrex_close(x);
  }
  const std::string prefix =
      "CREATE TABLE t(a UNIQUE, b); CREATE INDEX tb ON t(b); INSERT INTO t VALUES(9, 'nine');"
      "ATTACH ':memory:' AS a; ATTACH ':memory:' AS b;";
  const std::string steps[] = {
      "ATTACH ':memory:' AS c",
      "ATTACH '" + xdb + "' AS fx",
      "DETACH a",
      "DETACH b",
      "COPY OR IGNORE t FROM '" + file + "'",
      "COPY OR REPLACE t FROM '" + file + "' USING DELIMITERS '\t'",
      "PRAGMA count_changes=on; COPY OR IGNORE t FROM '" + file + "'",
      "VACUUM",
  };
  for (const std::string &step : steps) {
    SCOPED_TRACE(step);
    ombrex *ref = ombrex_open(":memory:", 0, nullptr);
    ASSERT_NE(nullptr, ref);
    ASSERT_EQ("", ombrex_test::Run(ref, prefix));
    std::string before = snapshot(ref);
    std::string wantOutput = ombrex_test::Run(ref, step);
    ASSERT_EQ(std::string::npos, wantOutput.find("error")) << wantOutput;
    std::string after = snapshot(ref);
    ombrex_close(ref);

    bool succeeded = false;
    int failedRuns = 0;
    for (int n = 1; !succeeded && n < 100000; n++) {
      SCOPED_TRACE("failing allocation " + std::to_string(n));
      long long outstanding = ombrexTestMallocOutstanding;
      ombrex *db = ombrex_open(":memory:", 0, nullptr);
      ASSERT_NE(nullptr, db);
      ASSERT_EQ("", ombrex_test::Run(db, prefix));
      int savedFailed = ombrex_malloc_failed;
      ombrexTestMallocCountdown = n;
      std::string output = ombrex_test::Run(db, step);
      bool hit = ombrexTestMallocCountdown == 0;
      ombrexTestMallocCountdown = 0;
      ombrex_malloc_failed = savedFailed;
      if (!hit) {
        succeeded = true;
      } else {
        failedRuns++;
      }
      if (hit && output.rfind("error: ", 0) == 0) {
        EXPECT_EQ("error: NOMEM out of memory", output);
      } else {
        EXPECT_EQ(wantOutput, output);
      }
      std::string state = snapshot(db);
      if (state != after) {
        EXPECT_EQ(before, state);
      }
      // The connection still works.
      EXPECT_EQ("1", ombrex_test::Run(db, "SELECT 1"));
      ombrex_close(db);
      EXPECT_EQ(outstanding, ombrexTestMallocOutstanding);
    }
    EXPECT_TRUE(succeeded);
    EXPECT_LT(0, failedRuns);
  }
}

}  // namespace
