/*
 * Exercises a queued stream from the pusher's side while its callbacks run on the threads of the
 * default pool. Callbacks are held at a gate to fix the moment at which a push or a cancel
 * happens, and results are awaited by condition or polling instead of fixed sleeps. The cases
 * cover order and completion, overflow, and cancelling from another thread and from within a
 * callback.
 */
#include "graphql/queued_stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "testing/blocked/blocked.h"
#include "testing/eventually/eventually.h"
#include "testing/gate/gate.h"

namespace graphql {
namespace {

using namespace std::chrono_literals;

// Collects what a stream delivers; onEvent can be held up until released.
struct Reader {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> events;
  std::optional<std::string> done;
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  bool holding = false;
  // Atomic because the test polls it without taking mu.
  std::atomic<bool> entered{false};

  SourceStream::Observer Observer() {
    return {[this](Value v) {
              entered = true;
              // Waits before locking mu, so a held callback does not block a test that inspects
              // the reader. `holding` must be set before Subscribe, as it is read without a lock.
              if (holding) gate.wait();
              std::lock_guard lk(mu);
              events.push_back(v.AsJson().get<int>());
              cv.notify_all();
            },
            [this](std::string err) {
              std::lock_guard lk(mu);
              done = std::move(err);
              cv.notify_all();
            }};
  }
  template <class Pred>
  bool WaitFor(Pred pred) {
    // The predicate runs with mu held and so may read events and done. Returns false if it still
    // does not hold after 10 seconds.
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, pred);
  }
};

TEST(QueuedStream, DeliversInOrderOnItsOwnThreadThenCompletes) {
  // Capacity 8 is more than the five events, so the test cannot overflow even if nothing is
  // delivered until the end.
  QueuedStream s(8);
  Reader r;
  EXPECT_TRUE(s.Push(Value(1)));  // before Subscribe: kept
  s.Subscribe(r.Observer());
  for (int i = 2; i <= 5; ++i) EXPECT_TRUE(s.Push(Value(i)));
  s.Complete();
  ASSERT_TRUE(r.WaitFor([&] { return r.done.has_value(); }));
  // Read without the lock: done comes after the last event, so no callback changes the list any
  // more.
  EXPECT_EQ(r.events, (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(*r.done, "");
  EXPECT_FALSE(s.Push(Value(6)));
  EXPECT_TRUE(s.Ended());
}

TEST(QueuedStream, AStuckReaderOverflowsWithoutHoldingThePusher) {
  QueuedStream s(3, "too slow");
  Reader r;
  r.holding = true;
  s.Subscribe(r.Observer());
  ASSERT_TRUE(s.Push(Value(1)));  // taken by the reader, which then hangs
  // Once the reader holds event 1 the queue is empty again.
  testing_support::Eventually([&] { return r.entered.load(); });
  ASSERT_TRUE(r.entered);
  auto start = std::chrono::steady_clock::now();
  // Event 1 has left the queue, so 2, 3 and 4 fill the three places and 5 finds it full.
  EXPECT_TRUE(s.Push(Value(2)));
  EXPECT_TRUE(s.Push(Value(3)));
  EXPECT_TRUE(s.Push(Value(4)));
  EXPECT_FALSE(s.Push(Value(5)));  // full: the subscriber is cut off
  EXPECT_FALSE(s.Push(Value(6)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(s.Ended());
  // Only now can the held callback return; the thread then finds an empty queue and reports the
  // end.
  r.release.set_value();
  ASSERT_TRUE(r.WaitFor([&] { return r.done.has_value(); }));
  EXPECT_EQ(r.events, (std::vector<int>{1}));  // the queued ones were dropped
  EXPECT_EQ(*r.done, "too slow");
}

TEST(QueuedStream, CancelWaitsForTheCallbackAndStopsDelivery) {
  auto s = std::make_unique<QueuedStream>(8);
  testing_support::Gate inside;
  testing_support::OpenAtEnd open{inside};
  std::atomic<int> calls{0};
  std::atomic<bool> doneCalled{false};
  s->Subscribe({[&](Value) {
                  inside.Pass();
                  ++calls;
                },
                [&](std::string) { doneCalled = true; }});
  s->Push(Value(1));
  s->Push(Value(2));
  ASSERT_TRUE(inside.WaitArrived(1));
  std::atomic<pid_t> canceller{0};
  std::atomic<bool> cancelled{false};
  // Starts at -1 so that a value never stored cannot pass for a count of calls.
  std::atomic<int> callsAtReturn{-1};
  std::jthread cancel([&] {
    canceller = testing_support::ThisThread();
    s->Cancel();
    callsAtReturn = calls.load();
    cancelled = true;
  });
  // Cancel waits while the callback is held.
  EXPECT_TRUE(testing_support::Eventually([&] {
    // Either outcome ends the polling: a Cancel that returned too early is caught by the next
    // check, and one blocked in a futex call is the expected case.
    return cancelled || testing_support::BlockedIn(canceller, testing_support::FutexCalls());
  }));
  EXPECT_FALSE(cancelled.load());
  inside.Open();
  cancel.join();
  EXPECT_EQ(callsAtReturn.load(), 1);  // the callback had ended; the second value never came
  EXPECT_FALSE(s->Push(Value(3)));
  // The destructor cancels a second time, which must neither hang nor deliver anything.
  s.reset();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_FALSE(doneCalled.load());
}

// The callback runs on the very thread that Remove would wait for, so Cancel has to return without
// waiting. When s goes out of scope, its destructor runs on the test's thread and does wait until
// the pool has finished with the stream.
TEST(QueuedStream, CancelFromInsideItsOwnCallback) {
  QueuedStream s(4);
  std::atomic<int> calls{0};
  s.Subscribe({[&](Value) {
                 ++calls;
                 s.Cancel();
               },
               [](std::string) {}});
  s.Push(Value(1));
  testing_support::Eventually([&] { return calls != 0; });
  EXPECT_EQ(calls.load(), 1);
  EXPECT_FALSE(s.Push(Value(2)));
}

}  // namespace
}  // namespace graphql
