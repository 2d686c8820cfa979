// The steps of the stop, run in order on a thread of their own, so that the caller can give up
// on them at the deadline and name what had not ended.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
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

}  // namespace revozoro
