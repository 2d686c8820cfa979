// The deployer as the restart-application and update-device-software tasks see it.
#pragma once

#include <memory>
#include <string>

#include "devicesoftwaredeployer/handler.h"
#include "tasks/workers/restartapplication/worker.h"
#include "tasks/workers/updatedevicesoftware/worker.h"

namespace revozoro {

// Hands the restart task's request to the deployer and returns its status unchanged. The shared
// pointer keeps the deployer alive for as long as the worker holds this adapter.
class DeployerApplicationRestarter : public restartapplication::ApplicationRestarter {
 public:
  explicit DeployerApplicationRestarter(std::shared_ptr<devicesoftwaredeployer::Handler> dsd)
      : dsd_(std::move(dsd)) {}
  errors::Status RestartApplication(const std::string& deviceID,
                                    std::int32_t applicationID) override {
    return dsd_->RestartApplication(deviceID, applicationID);
  }

 private:
  std::shared_ptr<devicesoftwaredeployer::Handler> dsd_;
};

// Does the same for the update task, passing on the deployer's end status or its error as it is.
// Both adapters can share one deployer, so calls may reach it from either worker.
class DeployerSoftwareUpgrader : public updatedevicesoftware::SoftwareUpgrader {
 public:
  explicit DeployerSoftwareUpgrader(std::shared_ptr<devicesoftwaredeployer::Handler> dsd)
      : dsd_(std::move(dsd)) {}
  errors::Result<types::TaskEndStatus> UpdateDeviceSoftware(const std::string& deviceID) override {
    return dsd_->UpdateDeviceSoftware(deviceID);
  }

 private:
  std::shared_ptr<devicesoftwaredeployer::Handler> dsd_;
};

}  // namespace revozoro
