#include "base/utils/jobgroup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <memory>
#include <thread>

#include "testing/eventually/eventually.h"
#include "testing/gate/gate.h"

namespace utils {
namespace {

using namespace std::chrono_literals;
using testing_support::Gate;

// The owner goes while its jobs wait in a busy pool's queue and timer: Close releases their
// captures at once, and the pool's stubs that run later do nothing.
TEST(JobGroup, CloseDropsTheJobsNotStartedAndTheirCaptures) {
  WorkerPool pool({.threads = 1});
  Gate busy;
  testing_support::OpenAtEnd open{busy};
  ASSERT_TRUE(pool.Submit([&](std::stop_token) { busy.Pass(); }));
  ASSERT_TRUE(busy.WaitArrived(1));

  auto owned = std::make_shared<int>(0);
  std::atomic<int> ran = 0;
  auto group = std::make_unique<JobGroup>(pool);
  ASSERT_TRUE(group->Submit([&ran, owned](std::stop_token) { ++ran; }));
  ASSERT_TRUE(group->SubmitAfter(1h, [&ran, owned](std::stop_token) { ++ran; }));
  EXPECT_EQ(group->Pending(), 2u);
  EXPECT_EQ(owned.use_count(), 3);
  group->Close();
  EXPECT_EQ(owned.use_count(), 1) << "the pool holds nothing of the owner any more";
  EXPECT_EQ(group->Pending(), 0u);
  EXPECT_FALSE(group->Submit([&ran](std::stop_token) { ++ran; }));
  group.reset();

  busy.Open();
  // The queued stub has run (the delayed one waits for its hour).
  EXPECT_TRUE(testing_support::Eventually([&] { return pool.Queued() == 0 && pool.Busy() == 0; }));
  EXPECT_EQ(ran, 0);
  pool.Stop();
  EXPECT_EQ(ran, 0);
}

// A running job sees the stop, and Close returns only after it has ended and released its
// captures; a job that closes its own group does not wait for itself.
TEST(JobGroup, CloseStopsAndWaitsForTheRunningJobs) {
  WorkerPool pool({.threads = 2});
  JobGroup group(pool);
  std::latch started(1);
  std::atomic<bool> ended = false;
  auto owned = std::make_shared<int>(0);
  ASSERT_TRUE(group.Submit([&, owned](std::stop_token st) {
    started.count_down();
    Gate never;
    std::stop_callback wake(st, [&] { never.Open(); });
    never.Pass();
    ended = true;
  }));
  started.wait();
  group.Close();
  EXPECT_TRUE(ended);
  EXPECT_EQ(owned.use_count(), 1);

  JobGroup self(pool);
  std::promise<bool> closed;
  ASSERT_TRUE(self.Submit([&](std::stop_token st) {
    self.Close();
    closed.set_value(st.stop_requested());
  }));
  auto f = closed.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(f.get());
}

// The pool's stop reaches the group's running jobs; a job the stopping pool still runs is
// handed a stopped token.
TEST(JobGroup, ThePoolsStopReachesItsJobs) {
  WorkerPool pool({.threads = 1});
  JobGroup group(pool);
  Gate busy;
  std::latch started(1);
  ASSERT_TRUE(pool.Submit([&](std::stop_token) {
    started.count_down();
    busy.Pass();
  }));
  started.wait();
  std::atomic<int> stopped = 0;
  ASSERT_TRUE(group.Submit([&](std::stop_token st) { stopped += st.stop_requested() ? 1 : 0; }));
  std::thread stopper([&] { pool.Stop(); });
  while (pool.Submit([](std::stop_token) {})) std::this_thread::yield();
  busy.Open();
  stopper.join();
  EXPECT_EQ(stopped, 1);
  EXPECT_FALSE(group.Submit([](std::stop_token) {}));
  EXPECT_EQ(group.Pending(), 0u) << "a refused job is not left pending";
}

}  // namespace
}  // namespace utils
