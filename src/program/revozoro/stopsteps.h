// The steps of the stop, run in order on a thread of their own, so that the caller can give up
// on them at the deadline and name what had not ended.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace revozoro {

class StopSteps {
 public:
  StopSteps() = default;
  // Waits for a step still running: the process leaves before that when Run named any.
  ~StopSteps() {
    if (runner_.joinable()) runner_.join();
  }
  StopSteps(const StopSteps&) = delete;
  StopSteps& operator=(const StopSteps&) = delete;

  void Add(std::string name, std::function<void()> step) {
    steps_.push_back({std::move(name), std::move(step)});
  }

  // Runs the steps, once. The names of those that had not ended by the deadline, the running
  // one first; none when all ended.
  std::vector<std::string> Run(std::chrono::nanoseconds deadline) {
    runner_ = std::thread([this] {
      for (auto& step : steps_) {
        step.run();
        std::lock_guard l(mu_);
        ++ended_;
        cv_.notify_all();
      }
    });
    std::unique_lock l(mu_);
    if (cv_.wait_for(l, deadline, [this] { return ended_ == steps_.size(); })) {
      l.unlock();
      runner_.join();
      return {};
    }
    std::vector<std::string> late;
    for (std::size_t i = ended_; i < steps_.size(); ++i) late.push_back(steps_[i].name);
    return late;
  }

 private:
  struct Step {
    std::string name;
    std::function<void()> run;
  };
  std::vector<Step> steps_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t ended_ = 0;
  std::thread runner_;
};

// The stop's deadline counts from the request. The shutdown gets what is left of it; should the
// process still be here a second after it (a start-up step that does not see the stop, or a
// stop that hangs past its own deadline), `leave` runs on this thread, and must not return.
class StopBackstop {
 public:
  using Leave = std::function<void(bool shutdownBegun)>;
  StopBackstop(std::stop_token stop, std::chrono::nanoseconds deadline, Leave leave)
      : deadline_(deadline),
        leave_(std::move(leave)),
        thread_([this, stop](std::stop_token own) { watch(stop, own); }) {}
  StopBackstop(const StopBackstop&) = delete;
  StopBackstop& operator=(const StopBackstop&) = delete;
  ~StopBackstop() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }

  // What is left of the deadline once the shutdown begins; the whole of it before a request.
  std::chrono::nanoseconds BeginShutdown() {
    std::lock_guard l(mu_);
    begun_ = true;
    if (!asked_) return deadline_;
    const auto left = *asked_ + deadline_ - std::chrono::steady_clock::now();
    return left > std::chrono::nanoseconds::zero() ? left : std::chrono::nanoseconds::zero();
  }

 private:
  void watch(std::stop_token stop, std::stop_token own) {
    {
      // Registered before the lock is taken: a stop already asked for runs it at once, here.
      std::stop_callback wake(stop, [this] {
        std::lock_guard g(mu_);
        cv_.notify_all();
      });
      std::unique_lock l(mu_);
      if (!cv_.wait(l, own, [&] { return stop.stop_requested(); })) return;
    }
    std::unique_lock l(mu_);
    asked_ = std::chrono::steady_clock::now();
    if (cv_.wait_for(l, own, deadline_ + std::chrono::seconds(1), [] { return false; }) ||
        own.stop_requested())
      return;
    const bool begun = begun_;
    l.unlock();
    leave_(begun);
  }

  const std::chrono::nanoseconds deadline_;
  Leave leave_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<std::chrono::steady_clock::time_point> asked_;
  bool begun_ = false;
  std::jthread thread_;  // last: started once the members it uses are set
};

}  // namespace revozoro
