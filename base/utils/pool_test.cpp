#include "base/utils/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include "testing/eventually/eventually.h"
#include "testing/gate/gate.h"

namespace utils {
namespace {

using namespace std::chrono_literals;

// A gate the jobs wait at until the test opens it.
using testing_support::Gate;

// Submits n jobs that wait at the gate, and returns once all n run side by side.
void HoldWorkers(WorkerPool& pool, Gate& gate, int n) {
  std::latch ran(n);
  for (int i = 0; i < n; ++i) {
    pool.Submit([&](std::stop_token) {
      ran.count_down();
      gate.Pass();
    });
  }
  ran.wait();
}

TEST(WorkerPool, RunsEveryJobOnAtMostTheBoundOfThreadsInOrder) {
  WorkerPool pool({.threads = 1});
  Gate gate;
  std::mutex mu;
  std::vector<int> order;
  std::latch running(1);
  ASSERT_TRUE(pool.Submit([&](std::stop_token) {
    running.count_down();
    gate.Pass();
  }));
  running.wait();
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(pool.Submit([&, i](std::stop_token) {
      std::lock_guard lk(mu);
      order.push_back(i);
    }));
  }
  EXPECT_EQ(pool.Queued(), 50u);
  EXPECT_EQ(pool.Threads(), 1u);
  gate.Open();
  ASSERT_TRUE(pool.WaitIdle(10s));
  std::vector<int> want(50);
  for (int i = 0; i < 50; ++i) want[i] = i;
  EXPECT_EQ(order, want);
}

TEST(WorkerPool, StartsThreadsOnDemandUpToTheBound) {
  WorkerPool pool({.threads = 4});
  EXPECT_EQ(pool.Threads(), 0u);
  Gate gate;
  std::latch started(4);
  for (int i = 0; i < 200; ++i) {
    pool.Submit([&](std::stop_token) {
      started.count_down();
      gate.Pass();
    });
  }
  started.wait();  // four run side by side: the bound is reached, not just one thread
  EXPECT_EQ(pool.Threads(), 4u);
  EXPECT_EQ(pool.Busy(), 4u);
  gate.Open();
  ASSERT_TRUE(pool.WaitIdle(10s));
  EXPECT_EQ(pool.Threads(), 4u);
}

TEST(WorkerPool, IdleWorkersEndAndNewOnesStartWhenWorkComes) {
  WorkerPool pool({.threads = 4, .idleTimeout = 20ms});
  Gate gate;
  HoldWorkers(pool, gate, 4);
  EXPECT_EQ(pool.Threads(), 4u);
  gate.Open();
  testing_support::Eventually([&] { return pool.Threads() == 0; });
  EXPECT_EQ(pool.Threads(), 0u);
  std::promise<void> again;
  pool.Submit([&](std::stop_token) { again.set_value(); });
  EXPECT_EQ(again.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_LE(pool.Threads(), 1u);
}

TEST(WorkerPool, UnderALightLoadTheSpareWorkersStillEnd) {
  WorkerPool pool({.threads = 4, .idleTimeout = 50ms});
  Gate gate;
  HoldWorkers(pool, gate, 4);
  gate.Open();
  // One job at a time, far more often than the idle time-out: one worker is enough, and the
  // other three must not be kept alive by being handed the jobs in turn.
  std::atomic<bool> feeding = true;
  std::thread feeder([&] {
    while (feeding) {
      std::promise<void> done;
      pool.Submit([&](std::stop_token) { done.set_value(); });
      done.get_future().wait();
    }
  });
  EXPECT_TRUE(testing_support::Eventually([&] { return pool.Threads() == 1; }));
  feeding = false;
  feeder.join();
}

// Beyond the eager workers a waiting job starts one more only after growAfter: a burst of
// short jobs stays on the eager ones, a job that blocks still gets the others going.
TEST(WorkerPool, BeyondTheEagerWorkersAJobThatWaitedStartsOneMore) {
  for (auto growAfter : {1h, 0h}) {
    SCOPED_TRACE(growAfter.count());
    const bool never = growAfter.count() > 0;
    WorkerPool pool({.threads = 4,
                     .eagerThreads = 2,
                     .growAfter = never ? std::chrono::milliseconds(1h) : 1ms});
    Gate gate;
    std::latch held(2);
    for (int i = 0; i < 2; ++i) {
      pool.Submit([&](std::stop_token) {
        held.count_down();
        gate.Pass();
      });
    }
    held.wait();  // the two eager workers started at once
    std::promise<void> third;
    pool.Submit([&](std::stop_token) { third.set_value(); });
    if (never) {
      EXPECT_EQ(pool.Threads(), 2u);  // it waits for a worker to come free
      EXPECT_EQ(pool.Queued(), 1u);
      gate.Open();
    }
    // Else it runs while the other two are still held.
    EXPECT_EQ(third.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(pool.Threads(), never ? 2u : 3u);
    gate.Open();
  }
}

TEST(WorkerPool, DelayedJobsWaitOnTheTimerNotOnAWorker) {
  WorkerPool pool({.threads = 2});
  std::promise<void> ran;
  for (int i = 0; i < 100; ++i) pool.SubmitAfter(1h, [](std::stop_token) {});
  ASSERT_TRUE(pool.SubmitAfter(1ms, [&](std::stop_token) { ran.set_value(); }));
  ASSERT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(pool.Delayed(), 100u);
  EXPECT_EQ(pool.Threads(), 1u);
}

TEST(WorkerPool, StopRunsQueuedJobsStoppedDropsDelayedOnesAndRefusesMore) {
  std::atomic<int> ran_stopped = 0;
  std::atomic<int> delayed_ran = 0;
  auto dropped = std::make_shared<int>(0);
  Gate gate;
  std::latch running(1);
  auto pool = std::make_unique<WorkerPool>(WorkerPool::Options{.threads = 1});
  pool->Submit([&](std::stop_token) {
    running.count_down();
    gate.Pass();
  });
  for (int i = 0; i < 5; ++i) {
    pool->Submit([&](std::stop_token st) {
      if (st.stop_requested()) ++ran_stopped;
    });
  }
  pool->SubmitAfter(1h, [&, dropped](std::stop_token) { ++delayed_ran; });
  running.wait();
  std::thread stopper([&] { pool->Stop(); });
  // The stop is requested before Stop waits for the workers: submits are refused from then.
  while (pool->Submit([](std::stop_token) {})) std::this_thread::yield();
  gate.Open();
  stopper.join();
  EXPECT_EQ(ran_stopped, 5);
  EXPECT_EQ(delayed_ran, 0);
  EXPECT_EQ(dropped.use_count(), 1);  // the dropped job's captures are released
  EXPECT_FALSE(pool->SubmitAfter(1ms, [](std::stop_token) {}));
  pool.reset();  // a second stop in the destructor is harmless
}

}  // namespace
}  // namespace utils

namespace utils {
namespace {

// A full queue: Submit refuses, SubmitWait waits for room and ends on the caller's stop or
// the pool's; the queue never holds more than its capacity.
TEST(WorkerPool, ABoundedQueueMakesProducersWait) {
  WorkerPool pool({.threads = 1, .queueCapacity = 2});
  Gate gate;
  std::mutex mu;
  std::vector<int> ran;
  std::size_t most_queued = 0;
  auto job = [&](int n) {
    return [&, n](std::stop_token) {
      if (n == 0) gate.Pass();
      std::lock_guard lk(mu);
      ran.push_back(n);
      most_queued = std::max(most_queued, pool.Queued());
    };
  };
  ASSERT_TRUE(pool.Submit(job(0)));
  ASSERT_TRUE(testing_support::Eventually([&] { return pool.Busy() == 1; }, 10s));
  ASSERT_TRUE(pool.SubmitWait(job(1)));
  ASSERT_TRUE(pool.Submit(job(2)));
  EXPECT_FALSE(pool.Submit(job(99)));

  // The caller's stop ends a wait for room.
  std::stop_source caller;
  auto cancelled =
      std::async(std::launch::async, [&] { return pool.SubmitWait(job(98), caller.get_token()); });
  caller.request_stop();
  EXPECT_FALSE(cancelled.get());

  // Room comes as the worker takes jobs.
  auto waiting = std::async(std::launch::async, [&] { return pool.SubmitWait(job(3)); });
  gate.Open();
  EXPECT_TRUE(waiting.get());
  ASSERT_TRUE(pool.WaitIdle(10s));
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_LE(most_queued, 2u);

  // Stop ends a wait for room.
  Gate second;
  ASSERT_TRUE(pool.Submit([&](std::stop_token) { second.Pass(); }));
  ASSERT_TRUE(testing_support::Eventually([&] { return pool.Busy() == 1; }, 10s));
  ASSERT_TRUE(pool.Submit(job(4)));
  ASSERT_TRUE(pool.Submit(job(5)));
  auto stopped = std::async(std::launch::async, [&] { return pool.SubmitWait(job(6)); });
  std::thread stopper([&] { pool.Stop(); });
  EXPECT_FALSE(stopped.get());
  second.Open();
  stopper.join();
}

}  // namespace
}  // namespace utils
