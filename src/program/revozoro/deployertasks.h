// The device software deployer as the collaborator of the window and firmware-upgrade task
// workers: each interface a worker holds, answered by the deployer's own operation.
//
// Thread-safe as far as the deployer is; holds no state of its own.
#pragma once

#include <memory>

#include "devicesoftwaredeployer/handler.h"
#include "tasks/workers/clearupdatewindow/worker.h"
#include "tasks/workers/setmaintenancewindow/worker.h"
#include "tasks/workers/setupdatewindow/worker.h"
#include "tasks/workers/upgradefirmware/worker.h"

namespace revozoro {

class DeployerTasks final : public setupdatewindow::ScheduleSetter,
                            public setmaintenancewindow::MaintenanceWindowSetter,
                            public clearupdatewindow::ScheduleClearer,
                            public upgradefirmware::FirmwareUpgrader {
 public:
  explicit DeployerTasks(std::shared_ptr<devicesoftwaredeployer::Handler> dsd)
      : dsd_(std::move(dsd)) {}

  errors::Status SetSchedule(unsigned startHour, unsigned stopHour,
                             const std::vector<int>& weekdays, int weekInterval) override {
    return dsd_->SetSchedule(startHour, stopHour, weekdays, weekInterval);
  }
  errors::Status SetMaintenanceWindow(unsigned startHour, unsigned duration,
                                      std::chrono::sys_seconds startDate,
                                      const std::vector<int>& weekdays, int weekInterval) override {
    return dsd_->SetMaintenanceWindow(startHour, duration, startDate, weekdays, weekInterval);
  }
  errors::Status ClearSchedule(const types::PolicyTarget& target) override {
    return dsd_->ClearSchedule(target);
  }
  // An outcome with an error fails, whatever status came with it.
  errors::Result<types::TaskEndStatus> UpgradeFirmware(
      const std::string& deviceID, const std::string& version,
      types::UpgradeFirmwareTaskPayloadTrack track) override {
    auto out = dsd_->UpgradeFirmware(deviceID, version, track);
    if (out.error) return errors::Fail(*out.error);
    return out.status;
  }

 private:
  std::shared_ptr<devicesoftwaredeployer::Handler> dsd_;
};

}  // namespace revozoro
