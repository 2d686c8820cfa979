#include "program/revozoro/stopsteps.h"

#include <gtest/gtest.h>

#include <latch>

namespace revozoro {
namespace {

using namespace std::chrono_literals;
using Names = std::vector<std::string>;

TEST(StopSteps, EveryStepRunsInOrderAndNoneIsLate) {
  Names ran;
  StopSteps steps;
  for (const char* n : {"api", "tasks", "handles"}) steps.Add(n, [&ran, n] { ran.push_back(n); });
  EXPECT_EQ(steps.Run(1h), Names{});
  EXPECT_EQ(ran, (Names{"api", "tasks", "handles"}));
}

// A step that does not end is named with every step after it, and the wait ends at the
// deadline; the steps after it still run once it ends.
TEST(StopSteps, AStepPastTheDeadlineIsNamedWithTheRest) {
  std::latch release(1);
  bool lastRan = false;
  {
    StopSteps steps;
    steps.Add("device inventory", [&] { release.wait(); });
    steps.Add("handles", [&] { lastRan = true; });
    EXPECT_EQ(steps.Run(10ms), (Names{"device inventory", "handles"}));
    EXPECT_FALSE(lastRan);
    release.count_down();
  }
  EXPECT_TRUE(lastRan);
}

}  // namespace
}  // namespace revozoro
