// Updates one device's software as the site's policies ask, from a cloud task; the task ends
// with the status the upgrader returns. An upgrader error that carries types::ErrInterrupted
// (the stop ended the wait) interrupts the task instead of failing it.
//
// Thread-safe as far as the upgrader is: the worker keeps no state of its own.
#pragma once

#include <memory>
#include <string>

#include "base/errors/errors.h"
#include "types/payloads.h"
#include "types/task.h"

namespace updatedevicesoftware {

class SoftwareUpgrader {
 public:
  virtual ~SoftwareUpgrader() = default;
  virtual errors::Result<types::TaskEndStatus> UpdateDeviceSoftware(
      const std::string& deviceID) = 0;
};

class Worker final : public types::TaskWorker<types::UpdateDeviceSoftwareTaskPayload> {
 public:
  explicit Worker(std::shared_ptr<SoftwareUpgrader> softwareUpgrader)
      : softwareUpgrader_(std::move(softwareUpgrader)) {}
  types::TaskOutcome Perform(
      const types::DispatchedTask<types::UpdateDeviceSoftwareTaskPayload>& task) override;

 private:
  std::shared_ptr<SoftwareUpgrader> softwareUpgrader_;
};

}  // namespace updatedevicesoftware
