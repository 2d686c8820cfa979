#include "program/revozoro/stopsteps.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <stop_token>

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

// The deadline counts from the stop request: the shutdown gets what is left of it, and a process
// still here a second after it leaves through the backstop, whether the shutdown had begun or not.
TEST(StopBackstop, TheDeadlineCountsFromTheRequest) {
  {
    std::stop_source stop;
    StopBackstop b(stop.get_token(), 1h, [](bool) { ADD_FAILURE() << "left without a stop"; });
    EXPECT_EQ(b.BeginShutdown(), 1h);  // no request yet: the whole deadline
  }
  {
    std::stop_source stop;
    StopBackstop b(stop.get_token(), 1h, [](bool) { ADD_FAILURE() << "left within the deadline"; });
    stop.request_stop();
    const auto left = b.BeginShutdown();
    EXPECT_LE(left, 1h);
    EXPECT_GT(left, 59min);
  }
  for (const bool begin : {false, true}) {
    std::stop_source stop;
    std::latch left(1);
    std::atomic<bool> begun{!begin};
    StopBackstop b(stop.get_token(), 1ms, [&](bool shutdownBegun) {
      begun = shutdownBegun;
      left.count_down();
    });
    if (begin) EXPECT_EQ(b.BeginShutdown(), 1ms);
    stop.request_stop();
    left.wait();
    EXPECT_EQ(begun, begin);
  }
}

}  // namespace
}  // namespace revozoro
