#include "program/revozoro/stopsteps.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <stop_token>

namespace revozoro {
namespace {

using namespace std::chrono_literals;
using Names = std::vector<std::string>;

// The stops run in the reverse of their pushes, the intakes before all of them (the last
// opened first), and none is late.
TEST(StopStack, IntakesCloseFirstThenTheStopsUnwind) {
  Names ran;
  StopStack stops;
  auto record = [&ran](const char* n) { return [&ran, n] { ran.push_back(n); }; };
  stops.Push("scheduler", record("scheduler"));
  stops.PushIntake("LAN discovery", record("LAN discovery"));
  stops.Push("policy engine", record("policy engine"));
  stops.Push("deployer", record("deployer"));
  stops.PushIntake("HTTPS API", record("HTTPS API"));
  stops.Push("task loops", record("task loops"));
  EXPECT_EQ(stops.Run(1h), Names{});
  EXPECT_EQ(ran, (Names{"HTTPS API", "LAN discovery", "task loops", "deployer", "policy engine",
                        "scheduler"}));
}

// A stop that does not end is named with every stop after it, and the wait ends at the
// deadline; the stops after it still run once it ends.
TEST(StopStack, AStopPastTheDeadlineIsNamedWithTheRest) {
  std::latch release(1);
  bool lastRan = false;
  {
    StopStack stops;
    stops.Push("handles", [&] { lastRan = true; });
    stops.Push("device inventory", [&] { release.wait(); });
    EXPECT_EQ(stops.Run(10ms), (Names{"device inventory", "handles"}));
    EXPECT_FALSE(lastRan);
    release.count_down();
  }
  EXPECT_TRUE(lastRan);
}

struct Component {
  explicit Component(Names& log) : log(log) {}
  ~Component() { log.push_back("gone"); }
  Names& log;
};

// Own and Hold run the stop, then drop the stack's (or the handle's) reference at their place
// in the stack; one that something else still holds is named once the stack has unwound.
TEST(StopStack, OwnedComponentsGoWithTheirStopAndOneStillHeldIsNamed) {
  Names log;
  std::shared_ptr<Component> member = std::make_shared<Component>(log);
  std::shared_ptr<Component> elsewhere;
  StopStack stops;
  stops.Hold("member", member, [](Component& c) { c.log.push_back("member stop"); });
  stops.Push("between", [&] { log.push_back("between"); });
  auto owned = stops.Own("owned", std::make_shared<Component>(log),
                         [](Component& c) { c.log.push_back("owned stop"); });
  stops.Own("plain", std::make_shared<Component>(log));
  elsewhere = stops.Own("kept", std::make_shared<Component>(log));
  owned.reset();  // the stack's reference alone keeps it now
  EXPECT_EQ(stops.Run(1h), Names{});
  EXPECT_EQ(member, nullptr);
  EXPECT_EQ(stops.StillHeld(), Names{"kept"});
  EXPECT_EQ(log, (Names{"gone", "owned stop", "gone", "between", "member stop", "gone"}));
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
