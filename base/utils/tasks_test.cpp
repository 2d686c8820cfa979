#include "base/utils/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>

#include "base/utils/utils.h"

namespace {

using namespace std::chrono_literals;

// Every task, also one spawned by another task, sees its stop and is joined before Stop
// returns; nothing runs or starts afterwards.
TEST(TaskGroup, StopStopsAndJoinsEveryTaskAndRefusesNewOnes) {
  std::atomic<int> running{0}, ended{0};
  std::latch started(3);
  utils::TaskGroup g;
  auto task = [&](std::stop_token st) {
    ++running;
    started.count_down();
    (void)utils::Sleep(st, 1h);
    --running;
    ++ended;
  };
  ASSERT_TRUE(g.Spawn(task));
  ASSERT_TRUE(g.Spawn([&](std::stop_token st) {
    EXPECT_TRUE(g.Spawn(task));  // from inside a task
    task(st);
  }));
  started.wait();
  g.Stop();
  EXPECT_EQ(running.load(), 0);
  EXPECT_EQ(ended.load(), 3);
  EXPECT_FALSE(g.Spawn(task));
  g.Stop();  // a second stop does nothing
  EXPECT_EQ(ended.load(), 3);
}

TEST(TaskGroup, DestructorJoinsAndFinishedTasksMakeRoom) {
  std::atomic<int> ran{0};
  {
    utils::TaskGroup g;
    // Short tasks one after another: each Spawn reaps the ones already done.
    for (int i = 0; i < 200; ++i) {
      ASSERT_TRUE(g.Spawn([&](std::stop_token) { ++ran; }));
    }
    ASSERT_TRUE(g.Spawn([&](std::stop_token st) {
      (void)utils::Sleep(st, 1h);
      ++ran;
    }));
  }
  EXPECT_EQ(ran.load(), 201);
}

}  // namespace
