// The busy-timeout handler: its sleep schedule and that the total slept never
// exceeds the timeout. Sleeps are recorded by the fault-injecting OS layer, not slept.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "fault_os.h"
#include "api/main.h"

namespace {

// Calls the handler as the pager's retry loop would until it gives up.
std::vector<int> Schedule(int timeoutMs) {
  ombrex_test::FaultOs os;
  int count = 1;
  while (ombrexBusyTimeoutCallback((void *)(intptr_t)timeoutMs, "main", count)) {
    if (++count > 1000) break;
  }
  return os.Sleeps();
}

TEST(BusyTimeout, SleepScheduleAddsUpToTheTimeout) {
  std::vector<int> want = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 50};
  want.insert(want.end(), 7, 100);
  want.push_back(22);
  std::vector<int> got = Schedule(1000);
  EXPECT_EQ(want, got);
  EXPECT_EQ(1000, std::accumulate(got.begin(), got.end(), 0));

  struct Row {
    int timeout;
    std::vector<int> want;
  };
  const Row rows[] = {
      {1, {1}},
      {2, {1, 1}},
      {8, {1, 2, 5}},
      {300, {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 50, 22}},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.timeout);
    EXPECT_EQ(r.want, Schedule(r.timeout));
  }
}

}  // namespace
