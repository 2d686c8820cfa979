// Upgrades one device's firmware to a version, or to the version a track names, from a cloud
// task; the task ends with the status the upgrader returns. An upgrader error that carries
// types::ErrInterrupted (the stop ended the wait) interrupts the task instead of failing it.
//
// Thread-safe as far as the upgrader is: the worker keeps no state of its own.
#pragma once

#include <memory>
#include <string>

#include "base/errors/errors.h"
#include "types/payloads.h"
#include "types/task.h"

namespace upgradefirmware {

class FirmwareUpgrader {
 public:
  virtual ~FirmwareUpgrader() = default;
  virtual errors::Result<types::TaskEndStatus> UpgradeFirmware(
      const std::string& deviceID, const std::string& version,
      types::UpgradeFirmwareTaskPayloadTrack track) = 0;
};

class Worker final : public types::TaskWorker<types::UpgradeFirmwareTaskPayload> {
 public:
  explicit Worker(std::shared_ptr<FirmwareUpgrader> firmwareUpgrader)
      : firmwareUpgrader_(std::move(firmwareUpgrader)) {}
  types::TaskOutcome Perform(
      const types::DispatchedTask<types::UpgradeFirmwareTaskPayload>& task) override;

 private:
  std::shared_ptr<FirmwareUpgrader> firmwareUpgrader_;
};

}  // namespace upgradefirmware
