// Out-of-memory sweep over triggers: creating one, the statements that fire it (their
// trigger code is compiled inline) and dropping it. Each allocation of each statement
// fails once; every run must end in OMBREX_NOMEM or the normal output, leak nothing,
// and leave the schema and the rows as they were before or after the statement.
#include <gtest/gtest.h>

#include <string>

#include "oom_sweep.h"
#include "sql_runner.h"

namespace {

const char *const kScript[] = {
    "CREATE TABLE t(a, b); CREATE TABLE log(x); CREATE VIEW v AS SELECT a, b FROM t",
    "CREATE TRIGGER r AFTER UPDATE OF b ON t WHEN new.b > 0 BEGIN "
    "INSERT INTO log VALUES(old.b || '>' || new.b); DELETE FROM log WHERE x IS NULL; END",
    "CREATE TEMP TRIGGER tr BEFORE DELETE ON t BEGIN INSERT INTO log SELECT old.a; END",
    "CREATE TRIGGER vi INSTEAD OF INSERT ON v BEGIN INSERT INTO t VALUES(new.a, new.b); END",
    "INSERT INTO v VALUES(1, 0)",
    "UPDATE t SET b = 5",
    "DELETE FROM t",
    "DROP TRIGGER tr",
    "DROP TABLE t",
};
constexpr int kSteps = sizeof(kScript) / sizeof(kScript[0]);

// Run after each step: it fires whatever triggers the in-memory schema holds, so a
// schema that lost a trigger the schema table still lists (or kept one it does not)
// shows up as different output.
const char kFollowUp[] =
    "INSERT INTO v VALUES(9, 0); UPDATE t SET b = 7; DELETE FROM t WHERE a = 9;"
    "SELECT x FROM log ORDER BY x";

std::string snapshot(ombrex *db) {
  return ombrex_test::Run(db, "SELECT type, name, sql FROM ombrex_master ORDER BY name") + "#" +
         ombrex_test::Run(db, "SELECT name, sql FROM ombrex_temp_master") + "#" +
         ombrex_test::Run(db, "SELECT x FROM log ORDER BY x") + "#" +
         ombrex_test::Run(db, "SELECT a, b FROM t ORDER BY a");
}

ombrex *openWithPrefix(int upTo) {
  ombrex *db = ombrex_open(":memory:", 0, nullptr);
  for (int i = 0; db != nullptr && i < upTo; i++) ombrex_test::Run(db, kScript[i]);
  return db;
}

TEST(TriggerOutOfMemory, EveryAllocationOfTheScript) {
  for (int step = 1; step < kSteps; step++) {
    SCOPED_TRACE(kScript[step]);
    ombrex *ref = openWithPrefix(step);
    ASSERT_NE(nullptr, ref);
    std::string before = snapshot(ref);
    std::string wantOutput = ombrex_test::Run(ref, kScript[step]);
    std::string after = snapshot(ref);
    std::string followAfter = ombrex_test::Run(ref, kFollowUp);
    ombrex_close(ref);
    ref = openWithPrefix(step);
    ASSERT_NE(nullptr, ref);
    std::string followBefore = ombrex_test::Run(ref, kFollowUp);
    ombrex_close(ref);
    ASSERT_NE(before, after);  // every step changes something the snapshot shows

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
          EXPECT_EQ(state == after ? followAfter : followBefore, ombrex_test::Run(db, kFollowUp));
          ombrex_close(db);
        },
        &sweep));
    EXPECT_TRUE(sweep.succeeded);
    EXPECT_LT(0, sweep.failedRuns);  // the statement allocates: the knob must have bitten
  }
}

}  // namespace
