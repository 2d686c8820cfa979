// Clears the site's update window from a cloud task.
//
// Thread-safe as far as the clearer is: the worker keeps no state of its own.
#pragma once

#include <memory>

#include "base/errors/errors.h"
#include "types/payloads.h"
#include "types/task.h"

namespace clearupdatewindow {

class ScheduleClearer {
 public:
  virtual ~ScheduleClearer() = default;
  virtual errors::Status ClearSchedule(const types::PolicyTarget& target) = 0;
};

class Worker final : public types::TaskWorker<types::ClearUpdateWindowTaskPayload> {
 public:
  explicit Worker(std::shared_ptr<ScheduleClearer> scheduleClearer)
      : scheduleClearer_(std::move(scheduleClearer)) {}
  types::TaskOutcome Perform(
      const types::DispatchedTask<types::ClearUpdateWindowTaskPayload>& task) override;

 private:
  std::shared_ptr<ScheduleClearer> scheduleClearer_;
};

}  // namespace clearupdatewindow
