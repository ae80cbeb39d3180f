// Out-of-memory sweeps over PRAGMA statements and the date functions: every
// allocation of each statement fails in turn. Each run must end in OMBREX_NOMEM or
// in the statement's normal output, and leak nothing.
#include <gtest/gtest.h>

#include <string>

#include "oom_sweep.h"
#include "sql_runner.h"

namespace {

// Compares each statement text with a reference output taken from the same schema without injected
// failures. The test first records that output on its own connection, then hands SweepAllocations
// a callback that builds a new in-memory database for every run and arms only the statement under
// test.
const char *const kSetup =
    "CREATE TABLE p(id INTEGER PRIMARY KEY, code UNIQUE);"
    "CREATE TABLE t(a NOT NULL, b DEFAULT 'x', c, PRIMARY KEY(a, c), FOREIGN KEY(b) REFERENCES p(code));"
    "CREATE INDEX tb ON t(b);"
    "INSERT INTO t VALUES(1, 'one', 10); INSERT INTO t VALUES(2, 'two', 20);"
    "CREATE TEMP TABLE x(a); CREATE INDEX xa ON x(a); INSERT INTO x VALUES(5);"
    "CREATE VIEW v AS SELECT a, b FROM t";

// Each entry is swept as a unit on its own database, so a setting written by one entry cannot
// reach the next. Adjacent literals without a comma between them join into one entry.
const char *const kStatements[] = {
    "PRAGMA integrity_check",
    "PRAGMA table_info(t)",
    "PRAGMA table_info(v)",
    "PRAGMA index_list(t)",
    "PRAGMA index_info(tb)",
    "PRAGMA foreign_key_list(t)",
    "PRAGMA database_list",
    "PRAGMA default_synchronous = off; PRAGMA default_synchronous; PRAGMA cache_size",
    "PRAGMA default_cache_size = 123; PRAGMA default_cache_size",
    "PRAGMA count_changes = on; PRAGMA count_changes",
    "SELECT datetime('2004-01-31 12:00', '+1 month', 'start of day', 'weekday 3'),"
    " julianday('2004-01-01 12:00+05:00'), time('12:30:45.5', '+90 minutes')",
    "SELECT strftime('%Y-%m-%d %H:%M:%f %j %W %w %s %J %% and a text longer than the"
    " short buffer of a result, repeated: %Y-%m-%d %H:%M:%f %j %W %w %s %J',"
    " '2004-08-19 18:51:06.25', 'utc', 'localtime')",
};

TEST(PragmaDateOutOfMemory, EveryAllocationOfEachStatement) {
  for (const char *zSql : kStatements) {
    SCOPED_TRACE(zSql);
    ombrex *ref = ombrex_open(":memory:", 0, nullptr);
    ASSERT_NE(nullptr, ref);
    ASSERT_EQ("", ombrex_test::Run(ref, kSetup));
    std::string want = ombrex_test::Run(ref, zSql);
    ombrex_close(ref);
    // Run reports failures inside its returned text, so a broken reference would otherwise become
    // the expected output.
    ASSERT_EQ(std::string::npos, want.find("error")) << want;

    ombrex_test::SweepResult sweep;
    // A fatal assertion in the callback only returns from the callback; this wrapper makes it end
    // the test too.
    ASSERT_NO_FATAL_FAILURE(ombrex_test::SweepAllocations(
        100000,
        [&](ombrex_test::FailingAllocation &run) {
          ombrex *db = ombrex_open(":memory:", 0, nullptr);
          ASSERT_NE(nullptr, db);
          // The setup runs before Arm, which keeps its allocations out of the sweep.
          ASSERT_EQ("", ombrex_test::Run(db, kSetup));
          std::string output;
          run.Arm([&] { output = ombrex_test::Run(db, zSql); });
          if (output != want) {
            // The match is exact, so rows printed ahead of the error text also count as a
            // mismatch.
            EXPECT_EQ("error: NOMEM out of memory", output);
          }
          // The connection is still usable afterwards.
          EXPECT_EQ("ok", ombrex_test::Run(db, "PRAGMA integrity_check"));
          ombrex_close(db);
        },
        &sweep));
    EXPECT_TRUE(sweep.succeeded);
    EXPECT_GT(sweep.failedRuns, 0);  // the statement allocates, so the sweep failed something
  }
}

}  // namespace
