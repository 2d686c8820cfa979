// The test task: it ends with whatever status it is told (after a pause when asked to run
// asynchronously). It touches nothing else, so a cloud can check the whole task path with it.
// The process's stop ends the pause: the task is broken off and runs again at the next start.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>

#include "types/payloads.h"
#include "types/task.h"

namespace settaskstatus {

class Worker final : public types::TaskWorker<types::SetTaskStatusTaskPayload> {
 public:
  // How long an asynchronous task waits before it ends; tests shorten it.
  explicit Worker(std::chrono::milliseconds asyncPause = std::chrono::seconds(1),
                  std::stop_token stop = {})
      : asyncPause_(asyncPause), stop_(std::move(stop)) {}
  types::TaskOutcome Perform(
      const types::DispatchedTask<types::SetTaskStatusTaskPayload>& task) override;

 private:
  std::chrono::milliseconds asyncPause_;
  std::stop_token stop_;
};

}  // namespace settaskstatus
