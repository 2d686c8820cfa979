// The test task: it ends with whatever status it is told (after a pause when asked to run
// asynchronously). It touches nothing else, so a cloud can check the whole task path with it.
#pragma once

#include <chrono>
#include <functional>

#include "types/payloads.h"
#include "types/task.h"

namespace settaskstatus {

class Worker final : public types::TaskWorker<types::SetTaskStatusTaskPayload> {
 public:
  // How long an asynchronous task waits before it ends; tests shorten it.
  explicit Worker(std::chrono::milliseconds asyncPause = std::chrono::seconds(1))
      : asyncPause_(asyncPause) {}
  types::TaskOutcome Perform(
      const types::DispatchedTask<types::SetTaskStatusTaskPayload>& task) override;

 private:
  std::chrono::milliseconds asyncPause_;
};

}  // namespace settaskstatus
