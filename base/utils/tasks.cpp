#include "base/utils/tasks.h"

#include "base/utils/threadname.h"

namespace utils {

bool TaskGroup::Spawn(std::function<void(std::stop_token)> f) {
  std::lock_guard l(mu_);
  if (stopped_) return false;
  // Reap finished tasks so that a long-lived group does not pile up threads.
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{std::jthread([f = std::move(f), done, name = name_](std::stop_token st) {
                          SetThreadName(name);
                          f(st);
                          done->store(true);
                        }),
                        done});
  return true;
}

void TaskGroup::Stop() {
  std::list<Task> tasks;
  {
    std::lock_guard l(mu_);
    stopped_ = true;
    tasks.swap(tasks_);
  }
  // All stops first, so that the tasks wind down side by side.
  for (auto& t : tasks) t.thread.request_stop();
  for (auto& t : tasks) {
    if (t.thread.joinable()) t.thread.join();
  }
}

}  // namespace utils
