/*
 * Checks loops on worker threads first, then on a manual clock that only the test moves. In the
 * threaded tests promises and a latch mark the point a run has reached, and Eventually polls for
 * results that come at no fixed moment, so the tests need no sleeps.
 */
#include "base/utils/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <mutex>
#include <set>
#include <thread>

#include "testing/eventually/eventually.h"

namespace utils {
namespace {

using namespace std::chrono_literals;
using testing_support::Eventually;

TEST(Scheduler, ManyLoopsRunOnTheBoundOfThreadsEachAtItsPeriod) {
  Scheduler sched({.threads = 2});
  constexpr int kLoops = 20;
  std::atomic<int> runs[kLoops] = {};
  std::mutex mu;
  std::set<std::thread::id> threads;
  // Declared after the counters, the mutex and the set its runs use, so it is destroyed, and its
  // loops stopped, before them.
  std::vector<Periodic> loops;
  for (int i = 0; i < kLoops; ++i) {
    loops.push_back(sched.Every(0ms, 1ms, [&, i](std::stop_token) {
      ++runs[i];
      std::lock_guard lk(mu);
      threads.insert(std::this_thread::get_id());
    }));
  }
  EXPECT_TRUE(Eventually([&] {
    for (auto& r : runs) {
      if (r < 3) return false;
    }
    return true;
  }));
  EXPECT_LE(sched.Threads(), 2u);
  // Comes before taking mu: a run blocked on mu could not end, and Stop would wait for it forever.
  for (auto& l : loops) l.Stop();
  std::lock_guard lk(mu);
  // Threads() is a count at one moment; the set holds the id of every thread that ran a loop.
  EXPECT_LE(threads.size(), 2u);
}

TEST(Scheduler, StopWaitsForTheRunningRunAndEndsTheLoop) {
  Scheduler sched({.threads = 1});
  std::promise<void> entered;
  std::atomic<int> runs = 0;
  std::atomic<bool> sawStop = false;
  auto loop = sched.Every(0ms, 0ms, [&](std::stop_token st) {
    // A promise may be set only once, so later runs must not signal.
    if (++runs == 1) entered.set_value();
    // Holds the run until the stop: Stop must wait for it.
    while (!st.stop_requested()) std::this_thread::yield();
    sawStop = true;
  });
  // Without this wait, Stop could cancel the loop before its first run, and sawStop would stay
  // false.
  entered.get_future().wait();
  loop.Stop();
  EXPECT_TRUE(sawStop);  // Stop returned only after the run had seen the stop and ended
  // With a period of 0 ms a second run would follow at once if Stop had not prevented it.
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(loop.Active());
}

TEST(Scheduler, ARunSaysWhenItRunsNextOrThatItIsDone) {
  Scheduler sched({.threads = 1});
  std::vector<int> seen;
  std::promise<void> done;
  auto loop = sched.Start(0ms, [&](std::stop_token) -> Scheduler::Next {
    seen.push_back(static_cast<int>(seen.size()));
    if (seen.size() == 3) {
      done.set_value();
      return std::nullopt;
    }
    return 1ms;
  });
  done.get_future().wait();
  // The promise is set inside the run, but the loop is marked ended only after the run returns, so
  // Active() may still be true for a moment.
  EXPECT_TRUE(Eventually([&] { return !loop.Active(); }));
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));
}

TEST(Scheduler, WakeRunsALoopBeforeItsTimeAndOnceMoreAfterARunningRun) {
  Scheduler sched({.threads = 2});
  std::atomic<int> runs = 0;
  std::promise<void> first;
  std::promise<void> release;
  auto released = release.get_future().share();
  auto loop = sched.Every(24h, 24h, [&](std::stop_token) {
    if (++runs == 1) {
      first.set_value();
      released.wait();
    }
  });
  loop.Wake();  // a day early
  first.get_future().wait();
  loop.Wake();  // while it runs: once more after it
  release.set_value();
  // The period is 24 h, so a second run this soon can only come from the wake noted during the
  // first.
  EXPECT_TRUE(Eventually([&] { return runs == 2; }));
  loop.Stop();
  EXPECT_EQ(runs, 2);
}

TEST(Scheduler, ARunMayStopItsOwnLoop) {
  Scheduler sched({.threads = 1});
  Periodic loop;
  std::promise<void> ran;
  std::latch armed(1);
  loop = sched.Every(0ms, 1ms, [&](std::stop_token st) {
    // A worker may start the run before the assignment to loop is done; the latch holds it back
    // until the handle is in place.
    armed.wait();
    loop.Stop();  // does not wait for itself
    EXPECT_TRUE(st.stop_requested());
    ran.set_value();
  });
  armed.count_down();
  ran.get_future().wait();
  EXPECT_FALSE(loop.Active());
}

TEST(Scheduler, StoppingTheSchedulerStopsARunningRunAndRefusesNewLoops) {
  auto sched = std::make_unique<Scheduler>(Scheduler::Options{.threads = 1});
  std::promise<void> entered;
  auto loop = sched->Every(0ms, 1h, [&](std::stop_token st) {
    entered.set_value();
    while (!st.stop_requested()) std::this_thread::yield();
  });
  entered.get_future().wait();
  sched->Stop();  // joins: the run saw the stop
  // The run asked for another one in 1 h, but a requested stop overrides the wait it returns.
  EXPECT_FALSE(loop.Active());
  auto late = sched->Every(0ms, 1ms, [](std::stop_token) { ADD_FAILURE() << "ran after stop"; });
  EXPECT_FALSE(late.Active());
}

// A manual scheduler runs nothing until it is advanced; then each due run in time order, on
// the advancing thread, with the clock at that run's time.
TEST(Scheduler, AManualOneRunsWhatFallsDueWhenItIsAdvanced) {
  Scheduler sched({.manual = true});
  std::vector<std::pair<std::string, std::chrono::nanoseconds>> ran;
  auto note = [&](std::string what) { ran.emplace_back(std::move(what), sched.Elapsed()); };
  Periodic late = sched.Start(30ms, [&](std::stop_token) -> Scheduler::Next {
    note("late");
    return std::nullopt;
  });
  Periodic every = sched.Every(10ms, 10ms, [&](std::stop_token) { note("every"); });
  Periodic now = sched.Start(0ms, [&](std::stop_token) -> Scheduler::Next {
    note("now");
    return std::nullopt;
  });
  EXPECT_TRUE(ran.empty()) << "nothing runs before the clock moves";
  // Even a delay of zero only queues the run; advancing by nothing is what runs it.
  sched.Advance(0ms);
  ASSERT_EQ(ran.size(), 1u);
  // Runs the loop at 10 and 20 ms and leaves it queued for 30, one millisecond past the clock.
  sched.Advance(29ms);
  sched.Advance(1ms);
  // At 30 ms "late" goes first: it was queued for that time at the start, the loop only after its
  // run at 20 ms, and equal times keep the order of queueing.
  std::vector<std::pair<std::string, std::chrono::nanoseconds>> want = {
      {"now", 0ms}, {"every", 10ms}, {"every", 20ms}, {"late", 30ms}, {"every", 30ms}};
  EXPECT_EQ(ran, want);
  EXPECT_FALSE(late.Active());
  every.Stop();
  sched.Advance(1h);
  EXPECT_EQ(ran.size(), want.size()) << "a stopped loop does not run again";
  // The manual clock bypasses the pool, so no worker was ever started.
  EXPECT_EQ(sched.Threads(), 0u);
}

}  // namespace
}  // namespace utils
