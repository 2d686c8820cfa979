#include "eventsource/follow.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "eventsource/event.h"
#include "eventsource/records_test.h"
#include "testing/eventually/eventually.h"
#include "testing/gate/gate.h"

namespace eventsource {
namespace {

using testing_support::Eventually;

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

using testing_support::Gate;
using OpenOnExit = testing_support::OpenAtEnd;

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

// Ten followers at rest: each commit wakes one worker, not one per follower, and followers
// that are still busy with earlier values are not woken again for the later ones.
TEST(Follow, APublishWakesOneWorkerAndABusyFollowerIsNotWokenAgain) {
  constexpr int kFollowers = 10, kCommits = 50;
  Property<int> p;
  std::vector<std::unique_ptr<Received<int>>> got;
  std::vector<Follower> followers;
  for (int f = 0; f < kFollowers; ++f) {
    got.push_back(std::make_unique<Received<int>>());
    followers.push_back(Follow(p.Observe(), [r = got.back().get()](const int& v) { r->Add(v); }));
  }
  const detail::DeliveryWakes before = detail::Wakes();
  for (int i = 0; i < kCommits; ++i) {
    {
      detail::PublishBatch commit;  // as a store's commit publishes its events
      p.Publish(i);
    }
    for (auto& r : got) ASSERT_TRUE(r->WaitFor(static_cast<std::size_t>(i) + 1));
  }
  // At most one per commit (none when a worker's passed-on wake-up was still pending).
  EXPECT_LE(detail::Wakes().byPublishers - before.byPublishers,
            static_cast<std::uint64_t>(kCommits));

  // Every follower held in its callback: the commits meanwhile wake nobody, and each
  // follower then takes them all in one go.
  Gate gate;
  OpenOnExit open{gate};
  std::vector<std::unique_ptr<Received<int>>> late;
  std::vector<Follower> blocked;
  for (int f = 0; f < kFollowers; ++f) {
    late.push_back(std::make_unique<Received<int>>());
    blocked.push_back(Follow(p.Observe(), [&, r = late.back().get()](const int& v) {
      if (v == 1000) gate.Pass();
      r->Add(v);
    }));
  }
  followers.clear();
  p.Publish(1000);
  ASSERT_TRUE(gate.WaitArrived(kFollowers));
  const detail::DeliveryWakes during = detail::Wakes();
  for (int i = 1; i <= kCommits; ++i) p.Publish(1000 + i);
  const detail::DeliveryWakes after = detail::Wakes();
  EXPECT_EQ(after.byPublishers, during.byPublishers);
  EXPECT_EQ(after.byWorkers, during.byWorkers);
  gate.Open();
  for (auto& r : late) ASSERT_TRUE(r->WaitFor(kCommits + 1));
  EXPECT_EQ(late.front()->Values().back(), 1000 + kCommits);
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

TEST(FollowBounded, AFullQueueDropsTheOldestAndMarksTheNextValueBehind) {
  struct Case {
    std::size_t capacity;
    int published;  // after the value the callback is stuck on
  };
  for (const Case c : {Case{1, 5}, Case{10, 10}, Case{10, 100}}) {
    SCOPED_TRACE(testing::Message() << "capacity " << c.capacity << ", " << c.published);
    Property<int> p;
    auto gate = std::make_shared<Gate>();
    Received<std::pair<int, bool>> got;
    Follower follower = FollowBounded(p.Observe(), c.capacity, [&, gate](const int& v, bool b) {
      if (v == 0) gate->Pass();
      got.Add({v, b});
    });
    OpenOnExit open{*gate};
    p.Publish(0);
    ASSERT_TRUE(gate->WaitArrived(1));
    for (int i = 1; i <= c.published; ++i) p.Publish(i);
    const auto kept = std::min<std::size_t>(c.capacity, c.published);
    const std::uint64_t dropped = c.published - kept;
    ASSERT_TRUE(Eventually([&] { return follower.Dropped() == dropped; })) << follower.Dropped();
    gate->Open();
    ASSERT_TRUE(got.WaitFor(kept + 1));

    std::vector<std::pair<int, bool>> want{{0, false}};
    for (int i = c.published - static_cast<int>(kept) + 1; i <= c.published; ++i) {
      want.push_back({i, dropped > 0 && want.size() == 1});
    }
    follower.Stop();
    EXPECT_EQ(got.Values(), want);
    EXPECT_EQ(follower.Dropped(), dropped);
  }
}

// Stop from another thread while a callback runs and values wait: Stop returns only after the
// callback has, and then the callback is released (so no value can reach it any more).
TEST(Follow, StopWaitsForTheRunningCallbackAndThenReleasesIt) {
  for (const bool bounded : {false, true}) {
    SCOPED_TRACE(bounded ? "bounded" : "unbounded");
    Property<int> p;
    auto gate = std::make_shared<Gate>();
    std::atomic<bool> stopReturned = false;
    std::atomic<bool> sawStopReturned = false;
    auto body = [&] {
      gate->Pass();
      if (stopReturned.load()) sawStopReturned = true;
    };
    auto token = std::make_shared<int>(0);  // held by the callback only
    std::weak_ptr<int> held = token;
    Follower follower =
        bounded ? FollowBounded(p.Observe(), 4, [body, token](const int&, bool) { body(); })
                : Follow(p.Observe(), [body, token](const int&) { body(); });
    token.reset();
    OpenOnExit open{*gate};
    p.Publish(1);
    p.Publish(2);
    p.Publish(3);
    ASSERT_TRUE(gate->WaitArrived(1));
    std::thread stopper([&] {
      follower.Stop();
      stopReturned = true;
    });
    gate->Open();
    stopper.join();
    EXPECT_FALSE(sawStopReturned.load());
    EXPECT_TRUE(held.expired());  // the callback is gone: nothing is delivered after Stop
    p.Publish(4);
  }
}

// Deliveries share a pool: a callback stuck on one follower delays no other follower of the
// same property, and each follower still sees its values in order.
TEST(Follow, AStuckCallbackDelaysNoOtherFollower) {
  Property<int> p;
  auto gate = std::make_shared<Gate>();
  Received<int> stuck;
  Received<int> other;
  Received<std::pair<int, bool>> bounded;
  Follower a = Follow(p.Observe(), [&, gate](const int& v) {
    if (v == 0) gate->Pass();
    stuck.Add(v);
  });
  OpenOnExit open{*gate};
  Follower b = Follow(p.Observe(), [&](const int& v) { other.Add(v); });
  Follower c = FollowBounded(p.Observe(), 1000, [&](const int& v, bool behind) {
    bounded.Add({v, behind});
  });
  p.Publish(0);
  ASSERT_TRUE(gate->WaitArrived(1));
  std::vector<int> want;
  std::vector<std::pair<int, bool>> wantBounded;
  for (int i = 0; i < 500; ++i) {
    if (i > 0) p.Publish(i);
    want.push_back(i);
    wantBounded.push_back({i, false});
  }
  ASSERT_TRUE(other.WaitFor(500));
  ASSERT_TRUE(bounded.WaitFor(500));
  EXPECT_EQ(stuck.Values(), std::vector<int>{});
  gate->Open();
  ASSERT_TRUE(stuck.WaitFor(500));
  EXPECT_EQ(stuck.Values(), want);
  EXPECT_EQ(other.Values(), want);
  EXPECT_EQ(bounded.Values(), wantBounded);
}

// A callback may publish to the property it follows (the listener runs under the property's
// lock, the callback does not).
TEST(Follow, ACallbackMayPublishToItsOwnProperty) {
  Property<int> p;
  Received<int> got;
  Follower follower = Follow(p.Observe(), [&](const int& v) {
    if (v < 199) p.Publish(v + 1);
    got.Add(v);
  });
  p.Publish(0);
  ASSERT_TRUE(got.WaitFor(200));
  follower.Stop();
  std::vector<int> want(200);
  for (int i = 0; i < 200; ++i) want[i] = i;
  EXPECT_EQ(got.Values(), want);
}

std::size_t ProcessThreads() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Followers at rest hold no thread; a value for all of them takes at most the pool's workers
// (32 by default), whatever their number.
TEST(Follow, ManyFollowersShareTheBoundedPool) {
  Property<int> p;
  p.Publish(-1);  // before the streams' position: not delivered
  const std::size_t before = ProcessThreads();
  Received<int> got;
  std::vector<Follower> followers;
  for (int i = 0; i < 200; ++i) {
    followers.push_back(Follow(p.Observe(), [&](const int& v) { got.Add(v); }));
  }
  EXPECT_LE(ProcessThreads(), before);  // pool workers of earlier tests may have ended since
  p.Publish(1);
  ASSERT_TRUE(got.WaitFor(200));
  EXPECT_LE(ProcessThreads(), before + 32);
  followers.clear();
  EXPECT_EQ(got.Values(), std::vector<int>(200, 1));
}

using FollowStore = estore::StoreTest;

// A bounded follower whose consumer is stuck holds no more than its queue while many commits
// pass; unbounded followers of the same streams see every event in commit order.
TEST_F(FollowStore, StuckBoundedFollowerStaysBoundedAndOthersSeeEveryCommitInOrder) {
  RegisterAll();
  constexpr int kEvents = 10'000;
  constexpr std::size_t kCapacity = 16;

  Received<std::string> all;
  Received<std::string> devices;
  std::mutex mu;
  std::vector<std::weak_ptr<const void>> records;  // every event's record, not kept alive
  Follower allFollower = Follow(store_->ObserveRealtime(), [&](const Event& e) {
    {
      std::lock_guard lock(mu);
      records.push_back(e.after);
    }
    all.Add(*e.After<estore::Device>()->Name);
  });
  Follower deviceFollower = Follow(store_->ObserveRealtime<estore::Device>(), [&](const Event& e) {
    devices.Add(*e.After<estore::Device>()->Name);
  });
  auto gate = std::make_shared<Gate>();
  Received<std::pair<std::string, bool>> slow;
  Follower stuck = FollowBounded(store_->ObserveRealtime<estore::Device>(), kCapacity,
                                 [&, gate](const Event& e, bool behind) {
                                   const std::string name = *e.After<estore::Device>()->Name;
                                   if (name == "0") gate->Pass();
                                   slow.Add({name, behind});
                                 });
  OpenOnExit open{*gate};

  std::vector<std::string> want;
  for (int i = 0; i < kEvents; ++i) {
    estore::Device d = estore::NewDevice("ACCC8E000001", "10.0.0.1");
    d.Name = std::to_string(i);
    want.push_back(*d.Name);
    auto tx = store_->MustBegin(true);
    tx.MustPut(d);
    tx.MustCommit();
    // The consumer is stuck on the first event before the others come.
    if (i == 0) {
      ASSERT_TRUE(gate->WaitArrived(1));
    }
  }
  ASSERT_TRUE(all.WaitFor(kEvents));
  ASSERT_TRUE(devices.WaitFor(kEvents));
  EXPECT_EQ(all.Values(), want);
  EXPECT_EQ(devices.Values(), want);

  // The stuck consumer holds the first event, its queue the last kCapacity.
  const std::uint64_t dropped = kEvents - 1 - kCapacity;
  ASSERT_TRUE(Eventually([&] { return stuck.Dropped() == dropped; })) << stuck.Dropped();
  std::size_t alive = 0;
  {
    std::lock_guard lock(mu);
    for (const auto& r : records) alive += r.expired() ? 0 : 1;
  }
  EXPECT_LE(alive, kCapacity + 2);  // plus the one in the callback and the latest

  gate->Open();
  ASSERT_TRUE(slow.WaitFor(kCapacity + 1));
  std::vector<std::pair<std::string, bool>> wantSlow{{"0", false}};
  for (int i = kEvents - static_cast<int>(kCapacity); i < kEvents; ++i) {
    wantSlow.push_back({std::to_string(i), wantSlow.size() == 1});
  }
  stuck.Stop();
  EXPECT_EQ(slow.Values(), wantSlow);
}

}  // namespace
}  // namespace eventsource
