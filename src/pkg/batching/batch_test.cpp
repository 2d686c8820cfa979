/*
 * Checks when a batch delivers, what it delivers and in which thread. Most tests move a manual
 * clock, so an interval passes without real waiting and the timing is exact. The last ones use
 * real timers, where signals rather than sleeps tell the test thread that a delivery or a timer
 * has run.
 */
#include "pkg/batching/batch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>

#include "base/utils/scheduler.h"

namespace batching {
namespace {

using std::chrono::seconds;

// Func captures this, so a recorder has to outlive its batch; the tests declare it first. It takes
// no lock and must not be read while a delivery may be running.
struct Recorder {
  std::vector<std::vector<KeyWithData>> calls;
  std::vector<std::thread::id> threads;
  TriggerFunc Func() {
    return [this](std::vector<KeyWithData> items) {
      calls.push_back(std::move(items));
      threads.push_back(std::this_thread::get_id());
    };
  }
  // Gives -1 for a key without data, and throws when there was no call i or the data is not an
  // int.
  std::map<std::string, int> Call(size_t i) const {
    std::map<std::string, int> m;
    for (const auto& kd : calls.at(i))
      m[kd.Key] = kd.AssociatedData.has_value() ? std::any_cast<int>(kd.AssociatedData) : -1;
    return m;
  }
};

std::vector<std::string> Keys(int from, int n) {
  std::vector<std::string> out;
  for (int i = from; i < from + n; ++i) out.push_back("k" + std::to_string(i));
  return out;
}

// On the clock, "a" comes at 0 s, "b" and the second "a" at 6 s. Nothing has gone out at 9 s, and
// at 10 s both keys go out, "a" with its later value 3.
TEST(BatchTest, DeliversOnceAfterTheIntervalFromTheFirstAdd) {
  auto clock = std::make_shared<ManualTimers>();
  Recorder rec;
  Batch b(seconds(10), 100, std::any(), rec.Func(), clock);
  b.AddWithData("a", 1);
  clock->Advance(seconds(6));
  b.AddWithData("b", 2);
  b.AddWithData("a", 3);
  clock->Advance(seconds(3));
  EXPECT_TRUE(rec.calls.empty());  // later adds do not push the delivery back
  clock->Advance(seconds(1));
  ASSERT_EQ(rec.calls.size(), 1u);
  EXPECT_EQ(rec.Call(0), (std::map<std::string, int>{{"a", 3}, {"b", 2}}));
  // More time without adds brings no second delivery, so the timer does not repeat.
  clock->Advance(seconds(60));
  EXPECT_EQ(rec.calls.size(), 1u);
  EXPECT_EQ(clock->Pending(), 0u);
}

TEST(BatchTest, SingleAddDeliversAtTheMaximumInTheAddingThread) {
  auto clock = std::make_shared<ManualTimers>();
  Recorder rec;
  Batch b(seconds(10), 100, 0, rec.Func(), clock);
  for (const auto& k : Keys(0, 99)) b.Add(k);
  EXPECT_TRUE(rec.calls.empty());
  b.Add("k99");
  ASSERT_EQ(rec.calls.size(), 1u);
  EXPECT_EQ(rec.calls[0].size(), 100u);
  EXPECT_EQ(rec.threads[0], std::this_thread::get_id());
  // The first add had started a timer; the delivery at the maximum must have stopped it, or it
  // would still be pending here.
  clock->Advance(seconds(10));
  EXPECT_EQ(rec.calls.size(), 1u);
}

// 250 keys go out as 100 and 100 at once and 50 by the timer. Exactly 100 wait for the timer,
// unlike single adds, which deliver on reaching the maximum.
TEST(BatchTest, MultipleAddDeliversOnlyPastTheMaximum) {
  struct Case {
    int n;
    std::vector<size_t> at_once;
    size_t at_timer;  // 0 = no timer delivery
  } cases[] = {{250, {100, 100}, 50}, {100, {}, 100}, {101, {100}, 1}};
  for (const auto& c : cases) {
    auto clock = std::make_shared<ManualTimers>();
    Recorder rec;
    Batch b(seconds(10), 100, 0, rec.Func(), clock);
    b.AddMultiple(Keys(0, c.n));
    ASSERT_EQ(rec.calls.size(), c.at_once.size()) << c.n;
    for (size_t i = 0; i < c.at_once.size(); ++i) EXPECT_EQ(rec.calls[i].size(), c.at_once[i]);
    clock->Advance(seconds(10));
    ASSERT_EQ(rec.calls.size(), c.at_once.size() + 1) << c.n;
    EXPECT_EQ(rec.calls.back().size(), c.at_timer);
  }
}

// A maximum of 0 switches the size check off in both ways of adding, so 600 and 400 keys leave
// together as 1000.
TEST(BatchTest, NoMaximum) {
  auto clock = std::make_shared<ManualTimers>();
  Recorder rec;
  Batch b(seconds(5), 0, 0, rec.Func(), clock);
  b.AddMultiple(Keys(0, 600));
  for (const auto& k : Keys(600, 400)) b.Add(k);
  EXPECT_TRUE(rec.calls.empty());
  clock->Advance(seconds(5));
  ASSERT_EQ(rec.calls.size(), 1u);
  EXPECT_EQ(rec.calls[0].size(), 1000u);
}

TEST(BatchTest, EmptyExpiryAndWaiters) {
  auto clock = std::make_shared<ManualTimers>();
  Recorder rec;
  std::shared_ptr<Signal> waiter;
  // Starts as true, so the later check for false passes only if the trigger function really ran.
  bool closed_during_trigger = true;
  Batch b(
      seconds(10), 100, 0,
      [&](std::vector<KeyWithData> items) {
        closed_during_trigger = waiter->Closed();
        rec.calls.push_back(std::move(items));
      },
      clock);
  // The trigger function reads this variable by reference, so it has to be set before the first
  // delivery.
  waiter = b.WaitUntilTrigger();
  b.AddMultiple({});  // starts a timer on an empty batch
  clock->Advance(seconds(10));
  EXPECT_TRUE(rec.calls.empty());
  EXPECT_FALSE(waiter->Closed());

  // Needs an interval of its own, which shows that the empty expiry left no old timer behind.
  b.Add("x");
  clock->Advance(seconds(10));
  ASSERT_EQ(rec.calls.size(), 1u);
  EXPECT_FALSE(closed_during_trigger);
  EXPECT_TRUE(waiter->Closed());
  waiter->Wait();  // returns at once
}

TEST(BatchTest, CloseDropsPendingKeysButStaysUsable) {
  auto clock = std::make_shared<ManualTimers>();
  Recorder rec;
  Batch b(seconds(10), 100, 0, rec.Func(), clock);
  b.Add("pending");
  auto w1 = b.WaitUntilTrigger();
  b.Close();
  clock->Advance(seconds(30));
  EXPECT_TRUE(rec.calls.empty());
  EXPECT_FALSE(w1->Closed());
  b.Add("later");
  clock->Advance(seconds(10));
  EXPECT_TRUE(rec.calls.empty());
  // Delivering "later" runs the function that does nothing, but it is still a delivery and closes
  // the signal handed out before Close.
  EXPECT_TRUE(w1->Closed());
}

TEST(BatchTest, RealTimersDeliverFromTheirOwnThread) {
  std::mutex mu;
  std::vector<std::string> got;
  std::thread::id where;
  Batch b(std::chrono::milliseconds(20), 0, 0, [&](std::vector<KeyWithData> items) {
    std::lock_guard l(mu);
    for (auto& kd : items) got.push_back(kd.Key);
    where = std::this_thread::get_id();
  });
  // Taken before the adds, so a delivery after the short interval cannot slip past the waiter.
  auto w = b.WaitUntilTrigger();
  b.Add("a");
  b.Add("b");
  // The signal closes after the trigger function has returned, so got and where are filled by
  // then.
  ASSERT_TRUE(w->WaitFor(seconds(20)));
  std::lock_guard l(mu);
  EXPECT_THAT(got, ::testing::UnorderedElementsAre("a", "b"));
  EXPECT_NE(where, std::this_thread::get_id());
}

// Real timers are one timer of a scheduler: a batch waiting for its interval holds no thread,
// and its destruction drops the pending delivery at once.
TEST(BatchTest, RealTimersHoldNoThreadWhileWaiting) {
  utils::Scheduler scheduler({.threads = 1, .name = "test-timers"});
  Recorder rec;
  {
    Batch b(std::chrono::hours(1), 0, 0, rec.Func(), std::make_shared<RealTimers>(scheduler));
    b.Add("a");
    b.Add("b");
    // Two adds share one timer, and the scheduler has not started its one permitted worker just to
    // wait for it.
    EXPECT_EQ(scheduler.Waiting(), 1u);
    EXPECT_EQ(scheduler.Threads(), 0u);
  }
  // Reached without waiting out the hour: destroying the batch removed the timer and delivered
  // nothing.
  EXPECT_TRUE(rec.calls.empty());
}

// A sooner timer is not held up by a later one; a stopped one never runs; due ones run in
// deadline order. The scheduler's one worker is held while the timers are set, so that none
// is due before the test has stopped it.
TEST(RealTimersTest, SoonerTimersRunFirstAndStoppedOnesNever) {
  utils::Scheduler scheduler({.threads = 1, .name = "test-timers"});
  Signal holding, release;
  // Due at once, this task occupies the only worker until release is closed.
  auto hold = scheduler.Start(std::chrono::nanoseconds::zero(), [&](std::stop_token) {
    holding.Close();
    release.Wait();
    return utils::Scheduler::Next();
  });
  // The timers may be set only once the worker is really held; before that, a 1 ms timer could run
  // ahead of the Stop below.
  ASSERT_TRUE(holding.WaitFor(seconds(20)));
  RealTimers timers(scheduler);
  std::mutex mu;
  std::vector<std::string> ran;
  Signal done;
  auto record = [&](std::string what) {
    return [&, what] {
      std::lock_guard l(mu);
      ran.push_back(what);
      // Closed by the second timer to run, so the test does not wait for the one set an hour
      // ahead.
      if (ran.size() == 2) done.Close();
    };
  };
  const auto late = timers.AfterFunc(std::chrono::hours(1), record("late"));
  const auto stopped = timers.AfterFunc(std::chrono::milliseconds(1), record("stopped"));
  timers.AfterFunc(std::chrono::milliseconds(1), record("first"));
  timers.AfterFunc(std::chrono::milliseconds(2), record("second"));
  EXPECT_TRUE(timers.Stop(stopped));
  release.Close();
  ASSERT_TRUE(done.WaitFor(seconds(20)));
  {
    std::lock_guard l(mu);
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "second"}));
  }
  // A timer already stopped gives false on a second Stop.
  EXPECT_FALSE(timers.Stop(stopped));
  // Still pending, so Stop gives true; it also keeps the callback from running after the local
  // variables it refers to are gone.
  EXPECT_TRUE(timers.Stop(late));
}

}  // namespace
}  // namespace batching
