// A sleep function for tests that the test steps through: every call waits until the test lets
// one call pass, or until its stop. A test thus sees each wait of a component begin (and knows
// that nothing due after the wait can have happened yet) instead of sleeping on the wall clock.
// Thread-safe; hand Func() to the component in place of utils::Sleep.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <vector>

namespace testing_support {

class SteppedSleep {
 public:
  using Func = std::function<bool(std::stop_token, std::chrono::nanoseconds)>;

  // The sleep function; the object must outlive every call of it.
  Func Sleep() {
    return [this](std::stop_token stop, std::chrono::nanoseconds d) {
      std::unique_lock l(mu_);
      lengths_.push_back(d);
      cv_.notify_all();
      if (!cv_.wait(l, stop, [&] { return passes_ > 0; })) {
        ++stopped_;
        cv_.notify_all();
        return false;
      }
      --passes_;
      ++passed_;
      cv_.notify_all();
      return true;
    };
  }
  // Waits (bounded) until n calls have begun.
  bool WaitCalls(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] { return lengths_.size() >= n; });
  }
  // Waits (bounded) until n calls have ended on their stop.
  bool WaitStopped(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] { return stopped_ >= n; });
  }
  // Lets one call (a waiting one, or the next) return true.
  void Pass() {
    std::lock_guard l(mu_);
    ++passes_;
    cv_.notify_all();
  }
  // The lengths asked for, in call order.
  std::vector<std::chrono::nanoseconds> Lengths() {
    std::lock_guard l(mu_);
    return lengths_;
  }
  std::size_t Calls() {
    std::lock_guard l(mu_);
    return lengths_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::chrono::nanoseconds> lengths_;
  std::size_t passes_ = 0, passed_ = 0, stopped_ = 0;
};

}  // namespace testing_support
