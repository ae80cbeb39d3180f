// The base of every test fixture. Each test starts with no allocation failure armed and
// the thread's failure counter clear (an earlier out-of-memory test in the same process
// may have raised it), and ends with every block it took from the counted allocator
// given back: the fixture's own TearDown and members run first, then the check.
#ifndef OMBREX_TEST_ENGINE_TEST_H
#define OMBREX_TEST_ENGINE_TEST_H

#include <gtest/gtest.h>

#include "util/testhooks.h"
#include "util/util.h"

namespace ombrex_test {

// Stops any armed allocation failure and clears the calling thread's failure counter.
inline void ResetOutOfMemory() {
  ombrexTestMallocCountdown = 0;
  ombrex_malloc_failed = 0;
}

class EngineTest : public ::testing::Test {
 protected:
  EngineTest() {
    ResetOutOfMemory();
    outstandingAtStart_ = ombrexTestMallocOutstanding;
  }
  ~EngineTest() override {
    ResetOutOfMemory();
    EXPECT_EQ(outstandingAtStart_, ombrexTestMallocOutstanding)
        << "blocks of the counted allocator left behind by the test";
  }
  // The allocator's count of outstanding blocks when the test began.
  long long OutstandingAtStart() const { return outstandingAtStart_; }

 private:
  long long outstandingAtStart_ = 0;
};

// The same for value-parameterized fixtures.
template <class T>
class EngineTestWithParam : public EngineTest, public ::testing::WithParamInterface<T> {};

}  // namespace ombrex_test

#endif  // OMBREX_TEST_ENGINE_TEST_H
