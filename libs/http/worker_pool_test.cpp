#include "http/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "testing/eventually/eventually.h"
#include "testing/gate/gate.h"

namespace http {
namespace {

using namespace std::chrono_literals;

using testing_support::Gate;

// Threads start with the jobs, never beyond the bound; a full house refuses; an idle thread
// ends, and the next job starts one again.
TEST(WorkerPool, ThreadsStartOnDemandUpToTheBoundAndEndWhenIdle) {
  auto pool = WorkerPool::Start(3, 2, 100ms);
  ASSERT_TRUE(pool);
  WorkerPool& p = **pool;
  EXPECT_EQ(p.Threads(), 0u) << "no thread before the first job";

  Gate gate;
  std::atomic<int> ran = 0;
  auto held = [&] {
    return [&]() -> std::function<void()> {
      gate.Pass();
      ++ran;
      return nullptr;
    };
  };
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(p.TrySubmit(held()));
  ASSERT_TRUE(gate.WaitArrived(3));
  EXPECT_EQ(p.Threads(), 3u);
  ASSERT_TRUE(p.TrySubmit(held()));  // two may wait for a thread
  ASSERT_TRUE(p.TrySubmit(held()));
  EXPECT_FALSE(p.TrySubmit(held())) << "every thread busy and the queue full";
  EXPECT_EQ(p.Threads(), 3u);
  gate.Open();
  ASSERT_TRUE(testing_support::Eventually([&] { return ran.load() == 5; }));

  EXPECT_TRUE(testing_support::Eventually([&] { return p.Threads() == 0; })) << "idle threads end";
  std::atomic<bool> again = false;
  ASSERT_TRUE(p.TrySubmit([&]() -> std::function<void()> {
    again = true;
    return nullptr;
  }));
  EXPECT_TRUE(testing_support::Eventually([&] { return again.load(); }));
}

// Jobs still queued when the pool goes run before its destructor returns (each is a request a
// client waits for).
TEST(WorkerPool, QueuedJobsRunAtDestruction) {
  std::atomic<int> ran = 0;
  Gate gate;
  {
    auto pool = WorkerPool::Start(1, 8, 0ms);
    ASSERT_TRUE(pool);
    ASSERT_TRUE((*pool)->TrySubmit([&]() -> std::function<void()> {
      gate.Pass();
      ++ran;
      return nullptr;
    }));
    ASSERT_TRUE(gate.WaitArrived(1));
    for (int i = 0; i < 4; ++i) {
      ASSERT_TRUE((*pool)->TrySubmit([&]() -> std::function<void()> {
        ++ran;
        return nullptr;
      }));
    }
    gate.Open();
  }
  EXPECT_EQ(ran.load(), 5);
}

}  // namespace
}  // namespace http
