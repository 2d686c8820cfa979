#include "eventsource/follow.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "eventsource/event.h"

namespace eventsource {
namespace {

// Collects what a callback receives, for a test thread to wait on.
template <class T>
struct Received {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<T> values;

  void Add(const T& v) {
    std::lock_guard lock(mu);
    values.push_back(v);
    cv.notify_all();
  }
  bool WaitFor(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return values.size() >= n; });
  }
  std::vector<T> Values() {
    std::lock_guard lock(mu);
    return values;
  }
};

TEST(Follow, HandsEveryEventToTheCallbackInOrder) {
  Property<Event> events;
  Received<int> got;
  Stream<Event> stream = events.Observe();
  Follower follower = Follow(stream, [&](const Event& e) { got.Add(e.EventOperation); });
  for (int i = 0; i < 1000; ++i) events.Publish(Event{.EventOperation = i});
  ASSERT_TRUE(got.WaitFor(1000));
  follower.Stop();
  std::vector<int> want(1000);
  for (int i = 0; i < 1000; ++i) want[i] = i;
  EXPECT_EQ(got.Values(), want);
}

TEST(Follow, StopAndDestructionEndTheThreadAndNoCallbackRunsAfter) {
  Property<int> p;
  std::atomic<int> calls = 0;
  {
    Follower a = Follow(p.Observe(), [&](const int&) { ++calls; });
    Follower b = std::move(a);  // the thread moves with the follower
    p.Publish(1);
    while (calls.load() < 1) std::this_thread::yield();
    b.Stop();
    b.Stop();  // a second stop is harmless
    Follower c = Follow(p.Observe(), [&](const int&) { ++calls; });
  }  // c stops and joins here
  p.Publish(2);
  EXPECT_EQ(calls.load(), 1);
}

TEST(Follow, StopFromInsideTheCallbackEndsTheFollower) {
  Property<int> p;
  Received<int> got;
  Follower follower;
  follower = Follow(p.Observe(), [&](const int& v) {
    follower.Stop();
    got.Add(v);  // after Stop: the test thread joins only once this callback stopped it
  });
  p.Publish(1);
  p.Publish(2);
  ASSERT_TRUE(got.WaitFor(1));
  follower.Stop();  // joins the thread that ended itself
  EXPECT_EQ(got.Values(), std::vector<int>{1});
}

}  // namespace
}  // namespace eventsource
