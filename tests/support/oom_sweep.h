// The loop of an out-of-memory sweep: a piece of work is run again and again, the first
// run with its first allocation failing, the next with its second, and so on, until a
// run makes fewer allocations than the one chosen to fail. Every run must give back all
// it allocated. The checks of each run's outcome stay with the caller.
#ifndef OMBREX_TESTS_OOM_SWEEP_H
#define OMBREX_TESTS_OOM_SWEEP_H

#include <string>

#include <gtest/gtest.h>

#include "util/testhooks.h"
#include "util/util.h"

namespace ombrex_test {

// One run of a sweep: Arm() runs the part of the work whose n-th allocation fails.
class FailingAllocation {
 public:
  explicit FailingAllocation(int n) : n_(n) {}

  // Runs body with the n-th allocation failing, then stops injecting and restores the
  // process-wide failure counter, so that the run's checks allocate normally.
  template <class Body>
  void Arm(Body body) {
    int savedFailed = ombrex_malloc_failed;
    ombrexTestMallocCountdown = n_;
    body();
    hit_ = ombrexTestMallocCountdown == 0;
    ombrexTestMallocCountdown = 0;
    ombrex_malloc_failed = savedFailed;
  }
  // Whether the armed part reached the allocation that failed.
  bool hit() const { return hit_; }

 private:
  int n_;
  bool hit_ = false;
};

// Checks a run's output: the statement's normal output, or, only in a run that reached
// its failing allocation and stopped with an error, exactly the out-of-memory error
// nomemError (a failure the engine absorbed must change nothing).
inline void ExpectOutputOrNomem(const FailingAllocation &run, const std::string &want,
                                const std::string &output, const char *nomemError) {
  if (run.hit() && output.rfind("error: ", 0) == 0) {
    EXPECT_EQ(nomemError, output);
  } else {
    EXPECT_EQ(want, output);
  }
}

struct SweepResult {
  bool succeeded = false;  // a run got through without reaching its failing allocation
  int failedRuns = 0;      // runs that did reach it
};

// Calls attempt(FailingAllocation &) for n = 1, 2, ... below limit, until a run does not
// reach its failing allocation; checks after each run that no block is left allocated.
// A fatal failure inside a run ends the sweep (wrap the call in ASSERT_NO_FATAL_FAILURE
// to end the test there too).
template <class Attempt>
void SweepAllocations(int limit, Attempt attempt, SweepResult *result) {
  *result = SweepResult();
  for (int n = 1; !result->succeeded && n < limit; n++) {
    SCOPED_TRACE("failing allocation " + std::to_string(n));
    long long outstanding = ombrexTestMallocOutstanding;
    FailingAllocation run(n);
    attempt(run);
    if (::testing::Test::HasFatalFailure()) return;
    if (run.hit()) {
      result->failedRuns++;
    } else {
      result->succeeded = true;
    }
    EXPECT_EQ(outstanding, ombrexTestMallocOutstanding);
  }
}

}  // namespace ombrex_test

#endif  // OMBREX_TESTS_OOM_SWEEP_H
