/*
 * Puts one thread to sleep in a poll on an empty pipe and another on a condition variable, checks
 * that each is reported in its own kind of system call and not in the other's, then wakes both and
 * checks that a joined thread has no state left.
 */
#include "testing/blocked/blocked.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

TEST(Blocked, NamesTheCallAThreadSleepsIn) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  std::atomic<pid_t> polling{0}, waiting{0};
  std::jthread poller([&] {
    polling = testing_support::ThisThread();
    pollfd p{fds[0], POLLIN, 0};
    ::poll(&p, 1, -1);
  });
  std::jthread waiter([&] {
    waiting = testing_support::ThisThread();
    std::unique_lock l(mu);
    cv.wait(l, [&] { return go; });
  });
  ASSERT_TRUE(testing_support::WaitBlocked(polling, testing_support::PollCalls()));
  ASSERT_TRUE(testing_support::WaitBlocked(waiting, testing_support::FutexCalls()));
  EXPECT_FALSE(testing_support::BlockedIn(polling, testing_support::FutexCalls()));
  EXPECT_FALSE(testing_support::BlockedIn(waiting, testing_support::PollCalls()));
  EXPECT_EQ(testing_support::ThreadState(testing_support::ThisThread()), 'R');
  // The byte makes the pipe readable, which is what ends a poll that has no timeout.
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  {
    std::lock_guard l(mu);
    go = true;
  }
  cv.notify_all();
  poller.join();
  waiter.join();
  EXPECT_EQ(testing_support::ThreadState(polling), 0);  // gone
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
