// Out-of-memory sweeps: each statement (one per step) of a representative script is run once for
// every allocation it makes, with that allocation failing. Every run must end in
// OMBREX_NOMEM or success, leak nothing, and leave the database in the state before or
// after the statement, never in between.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "oom_sweep.h"
#include "sql_runner.h"

namespace {

const char *const kScript[] = {
    "CREATE TABLE t(a INTEGER PRIMARY KEY, b UNIQUE, c)",
    "CREATE INDEX tc ON t(c)",
    "INSERT INTO t VALUES(NULL, 'x', 1)",
    "INSERT INTO t SELECT NULL, b || a, c + 1 FROM t",
    "UPDATE t SET c = c * 10 WHERE c > 1",
    "DELETE FROM t WHERE b = 'x'",
    "SELECT t.c, count(*) FROM t, t AS u WHERE t.a = u.a GROUP BY t.c",
};
constexpr int kSteps = sizeof(kScript) / sizeof(kScript[0]);

// What a reader sees of the database: schema and rows.
std::string snapshot(ombrex *db) {
  return ombrex_test::Run(db, "SELECT type, name, sql FROM ombrex_master ORDER BY name") + "#" +
         ombrex_test::Run(db, "SELECT a, b, c FROM t ORDER BY a") + "#" +
         ombrex_test::Run(db, "SELECT count(*) FROM t WHERE c >= 0");  // through index tc
}

ombrex *openWithPrefix(int upTo) {
  ombrex *db = ombrex_open(":memory:", 0, nullptr);
  for (int i = 0; db != nullptr && i < upTo; i++) ombrex_test::Run(db, kScript[i]);
  return db;
}

TEST(OutOfMemory, EveryAllocationOfTheScript) {
  for (int step = 0; step < kSteps; step++) {
    SCOPED_TRACE(kScript[step]);
    ombrex *ref = openWithPrefix(step);
    ASSERT_NE(nullptr, ref);
    std::string before = snapshot(ref);
    std::string wantOutput = ombrex_test::Run(ref, kScript[step]);
    std::string after = snapshot(ref);
    ombrex_close(ref);

    ombrex_test::SweepResult sweep;
    ASSERT_NO_FATAL_FAILURE(ombrex_test::SweepAllocations(
        100000,
        [&](ombrex_test::FailingAllocation &run) {
          ombrex *db = openWithPrefix(step);
          ASSERT_NE(nullptr, db);
          std::string output;
          run.Arm([&] { output = ombrex_test::Run(db, kScript[step]); });
          ombrex_test::ExpectOutputOrNomem(run, wantOutput, output, "error: NOMEM out of memory");
          std::string state = snapshot(db);
          if (state != after) {
            EXPECT_EQ(before, state);
          }
          ombrex_close(db);
        },
        &sweep));
    EXPECT_TRUE(sweep.succeeded);
    EXPECT_LT(10, sweep.failedRuns);  // the statement allocates: the knob must have bitten
  }
}

}  // namespace

namespace {

// Opening a connection allocates the connection, the function registry and the schema
// table's records; each failure gives no connection, "out of memory" and no leak.
TEST(OutOfMemory, EveryAllocationOfOpen) {
  bool opened = false;
  ombrex_test::SweepResult sweep;
  ASSERT_NO_FATAL_FAILURE(ombrex_test::SweepAllocations(
      100000,
      [&](ombrex_test::FailingAllocation &run) {
        char *zErr = nullptr;
        ombrex *db = nullptr;
        run.Arm([&] { db = ombrex_open(":memory:", 0, &zErr); });
        if (run.hit()) {
          EXPECT_EQ(nullptr, db);
          EXPECT_STREQ("out of memory", zErr);
        } else {
          opened = true;
          ASSERT_NE(nullptr, db);
          EXPECT_EQ("1", ombrex_test::Run(db, "SELECT 1"));
        }
        ombrex_freemem(zErr);
        if (db != nullptr) ombrex_close(db);
      },
      &sweep));
  EXPECT_TRUE(opened);
  EXPECT_LT(10, sweep.failedRuns);
}

}  // namespace
