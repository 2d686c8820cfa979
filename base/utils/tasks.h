// A group of background tasks: each task is a std::jthread that receives its own stop token
// and must return soon after a stop is requested on it. Stop (and the destructor) requests the
// stop on every task and joins them all, so no task outlives the group's owner:
//
//   class Announcer {
//     ...
//     utils::TaskGroup tasks_;  // last member: stopped before the members the tasks use
//   };
//   tasks_.Spawn([this](std::stop_token st) { while (utils::Sleep(st, 60s)) Announce(); });
//
// Thread-safety: every method may be called from any thread, and a task may spawn further
// tasks. A task must not call Stop of its own group (it would wait for itself).
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace utils {

class TaskGroup {
 public:
  // Every task's thread carries the group's name.
  explicit TaskGroup(std::string name = "task") : name_(std::move(name)) {}
  ~TaskGroup() { Stop(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs f on a thread of its own; refused (false) once Stop has begun.
  bool Spawn(std::function<void(std::stop_token)> f);
  // Requests the stop on every task and waits for all of them; later Spawns are refused.
  void Stop();

 private:
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  const std::string name_;
  std::mutex mu_;
  bool stopped_ = false;
  std::list<Task> tasks_;
};

}  // namespace utils
