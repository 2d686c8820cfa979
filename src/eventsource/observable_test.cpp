#include "eventsource/observable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "eventsource/msgpack_pool.h"
#include "testing/eventually/eventually.h"

namespace eventsource {
namespace {

TEST(Observable, StreamsStartAtTheLatestValueAndSeeEverythingAfter) {
  Property<int> p;
  auto before = p.Observe();
  EXPECT_EQ(before.Value(), nullptr);
  for (int i = 1; i <= 3; ++i) p.Publish(i);
  auto late = p.Observe();
  ASSERT_NE(late.Value(), nullptr);
  EXPECT_EQ(*late.Value(), 3);
  EXPECT_FALSE(late.HasNext());
  p.Publish(4);

  std::vector<int> got;
  while (before.HasNext()) got.push_back(before.Next());
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4}));
  auto copy = late;  // an independent stream at the same position
  EXPECT_EQ(late.Next(), 4);
  EXPECT_TRUE(copy.HasNext());
  EXPECT_EQ(copy.Next(), 4);
}

TEST(Observable, WaitEndsOnAValueOrOnStop) {
  Property<int> p;
  auto s = p.Observe();
  std::stop_source stop;
  EXPECT_FALSE(s.WaitFor(stop.get_token(), std::chrono::milliseconds(1)));
  std::thread publisher([&] { p.Publish(7); });
  const int* v = s.WaitNext(stop.get_token());
  publisher.join();
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(*v, 7);

  std::thread stopper([&] { stop.request_stop(); });
  EXPECT_EQ(s.WaitNext(stop.get_token()), nullptr);
  stopper.join();
}

// Every waiting stream wakes for each value, however the publisher's single wake lands.
TEST(Observable, ManyWaitingStreamsAllWake) {
  constexpr int kStreams = 8;
  constexpr int kValues = 20'000;
  Property<int> p;
  std::atomic<int> done = 0;
  std::vector<std::jthread> readers;
  for (int r = 0; r < kStreams; ++r) {
    readers.emplace_back([&, s = p.Observe(), timed = r % 2 == 0](std::stop_token stop) mutable {
      int last = -1;
      while (last < kValues - 1) {
        const bool more = timed ? s.WaitFor(stop, std::chrono::hours(1)) : s.Wait(stop);
        if (!more) return;
        last = s.Next();
      }
      ++done;
    });
  }
  for (int i = 0; i < kValues; ++i) {
    p.Publish(i);
    if (i % 64 == 0) std::this_thread::yield();
  }
  EXPECT_TRUE(testing_support::Eventually([&] { return done.load() == kStreams; }));
  EXPECT_EQ(done.load(), kStreams);
}

TEST(Observable, AStreamFarBehindReleasesItsChainWithoutRecursion) {
  Property<int> p;
  {
    auto s = p.Observe();
    for (int i = 0; i < 1'000'000; ++i) p.Publish(i);
  }  // a million values dropped at once
  auto s = p.Observe();
  EXPECT_EQ(*s.Value(), 999'999);
}

// A stream far behind is dropped while a copy of it, on another thread, walks the same chain:
// the nodes the walker has left are freed by the drop, and their unlinking must be ordered
// after the walker's reads of them (ThreadSanitizer reports it otherwise). The progress is
// read relaxed, so that it orders nothing itself.
TEST(Observable, AChainReleasedWhileAnotherStreamWalksItIsReadInFull) {
  constexpr int kValues = 20'000;
  Property<int> p;
  auto behind = std::make_unique<Stream<int>>(p.Observe());
  for (int i = 0; i < kValues; ++i) p.Publish(i);
  std::atomic<int> progress{0};
  long long sum = 0;
  int last = -1;
  bool ordered = true;
  std::thread walker([&, s = *behind]() mutable {
    while (s.HasNext()) {
      const int v = s.Next();
      ordered = ordered && v == last + 1;
      last = v;
      sum += v;
      progress.store(v, std::memory_order_relaxed);
    }
  });
  while (progress.load(std::memory_order_relaxed) < kValues / 4) std::this_thread::yield();
  behind.reset();  // frees the nodes behind the walker
  walker.join();
  EXPECT_TRUE(ordered);
  EXPECT_EQ(last, kValues - 1);
  EXPECT_EQ(sum, static_cast<long long>(kValues) * (kValues - 1) / 2);
}

TEST(MessagePackPool, ReusesAndDropsCodecs) {
  MessagePackPool pool(2);
  EXPECT_EQ(pool.Idle(), 0u);
  auto a = pool.Get();  // none idle: a new one at once
  auto b = pool.Get();
  auto c = pool.Get();
  MsgPack* pa = a.get();
  pool.Put(std::move(a));
  pool.Put(std::move(b));
  pool.Put(std::move(c));  // the pool is full: dropped
  EXPECT_EQ(pool.Idle(), 2u);
  {
    auto lease = pool.Take();
    EXPECT_EQ(pool.Idle(), 1u);
  }
  EXPECT_EQ(pool.Idle(), 2u);
  auto again1 = pool.Get();
  auto again2 = pool.Get();
  EXPECT_TRUE(again1.get() == pa || again2.get() == pa);
  EXPECT_EQ(MessagePackPool::kMaxIdle, 100u);
}

}  // namespace
}  // namespace eventsource
