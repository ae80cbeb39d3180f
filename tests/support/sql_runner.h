// Test helpers that run SQL on a connection and give the outcome as one canonical
// string, so that a case is one line and a failure shows both texts.
#ifndef OMBREX_TESTS_SQL_RUNNER_H
#define OMBREX_TESTS_SQL_RUNNER_H

#include <string>

#include <gtest/gtest.h>

#include "engine_test.h"
#include "ombrex.h"

namespace ombrex_test {

// The name of a result code ("OK", "CONSTRAINT", ...), or its number as text.
std::string RcName(int rc);

// Runs every statement of sql with ombrex_exec. Returns the rows, one per line, the
// values of a row joined by "|" (NULL prints as "NULL"); on failure
// "error: <CODE> <message>" (the rows produced before the failure are dropped).
std::string Run(ombrex *db, const std::string &sql);
// As Run, but a failure reads "error: <number> <message>" (the code as a number).
std::string RunCodeNumber(ombrex *db, const std::string &sql);

// A fresh in-memory database per test, closed when the test ends.
class MemoryDb : public ombrex_test::EngineTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::string Run(const std::string &sql) { return ombrex_test::Run(db_, sql); }
  // Replaces db_ by a fresh in-memory database and runs setup on it, which must give
  // no output (for a table of cases that each start from the same state). A failure is
  // fatal: call it inside ASSERT_NO_FATAL_FAILURE.
  void Reopen(const std::string &setup);
  ombrex *db_ = nullptr;
};

}  // namespace ombrex_test

// Compares result codes by name, so a failure reads "CONSTRAINT vs OK".
#define EXPECT_RC(want, expr) \
  EXPECT_EQ(::ombrex_test::RcName(want), ::ombrex_test::RcName(expr))
#define ASSERT_RC(want, expr) \
  ASSERT_EQ(::ombrex_test::RcName(want), ::ombrex_test::RcName(expr))

#endif  // OMBREX_TESTS_SQL_RUNNER_H
