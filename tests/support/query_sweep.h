// Out-of-memory sweep over a list of queries: each query runs once on a fresh
// in-memory database built from a setup script to get its expected output, then once
// per allocation with that allocation failing. Every run must give the expected output
// or "out of memory", the knob must bite, and the sweep must end with a clean run.
#ifndef OMBREX_TEST_QUERY_SWEEP_H
#define OMBREX_TEST_QUERY_SWEEP_H

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "oom_sweep.h"
#include "sql_runner.h"

namespace ombrex_test {

// Returns a fresh ":memory:" connection with the setup script run, or null.
inline ombrex *OpenWithSetup(const char *setup) {
  ombrex *db = ombrex_open(":memory:", 0, nullptr);
  if (db != nullptr && RunCodeNumber(db, setup) != "") {
    ombrex_close(db);
    return nullptr;
  }
  return db;
}

inline void SweepEachQuery(const char *setup, std::initializer_list<const char *> queries) {
  for (const char *sql : queries) {
    SCOPED_TRACE(sql);
    ombrex *ref = OpenWithSetup(setup);
    ASSERT_NE(nullptr, ref);
    std::string expected = RunCodeNumber(ref, sql);
    ombrex_close(ref);
    ASSERT_EQ(std::string::npos, expected.find("error")) << expected;
    SweepResult sweep;
    ASSERT_NO_FATAL_FAILURE(SweepAllocations(
        5000,
        [&](FailingAllocation &run) {
          ombrex *db = OpenWithSetup(setup);
          ASSERT_NE(nullptr, db);
          std::string got;
          run.Arm([&] { got = RunCodeNumber(db, sql); });
          ExpectOutputOrNomem(run, expected, got, "error: 7 out of memory");
          ombrex_close(db);
        },
        &sweep));
    EXPECT_TRUE(sweep.succeeded);
    EXPECT_LT(10, sweep.failedRuns);  // the query allocates: the knob must have bitten
  }
}

}  // namespace ombrex_test

#endif  // OMBREX_TEST_QUERY_SWEEP_H
