// Background tasks of the announcer and the discovery client. Every task is a thread of a
// TaskGroup that ends when its stop token is stopped; the group joins them all when it stops,
// so no task outlives its owner. Thread-safe: tasks may start further tasks.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace scdiscovery {

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { Stop(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs f on a thread of its own; refused (false) once Stop has begun.
  bool Spawn(std::function<void(std::stop_token)> f);
  // Stops every task and waits for them; later Spawns are refused.
  void Stop();

 private:
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  bool stopped_ = false;
  std::list<Task> tasks_;
};

}  // namespace scdiscovery
