// A gate for tests: threads that pass it wait until the test opens it, and the test can wait
// until a number of them have arrived. It shows where other threads are without a fixed sleep.
//
//   testing_support::Gate gate;
//   pool.Submit([&](std::stop_token) { gate.Pass(); });
//   ASSERT_TRUE(gate.WaitArrived(1));   // the job is inside
//   gate.Open();
//
// An OpenAtEnd opens it when the test leaves, so that a failing assertion never leaves a thread
// waiting on it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace testing_support {

class Gate {
 public:
  // Counts the arrival and waits until the gate is open.
  void Pass() {
    std::unique_lock l(mu_);
    ++arrived_;
    cv_.notify_all();
    cv_.wait(l, [&] { return open_; });
  }
  void Open() {
    {
      std::lock_guard l(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // True once n callers have reached Pass (counting those that passed); false on time-out.
  bool WaitArrived(int n, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, timeout, [&] { return arrived_ >= n; });
  }
  int Arrived() {
    std::lock_guard l(mu_);
    return arrived_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
  bool open_ = false;
};

struct OpenAtEnd {
  Gate& gate;
  ~OpenAtEnd() { gate.Open(); }
};

}  // namespace testing_support
